// Photo pipeline throughput (read, digest, decode, features, embedding) on 200 JPEGs of 4 to 8
// megapixels with a SigLIP-base-shaped model, against its two halves run bare with the same
// thread budget: ONNX Runtime sessions running the same model on tensors made beforehand (one
// image a run, and two, as the pipeline runs them), and
// the reading, digesting, decoding and measuring of the same photos on the data-parallel pool
// without the model; and, for comparison, the previous scheme of one photo per pool worker from
// decoding to embedding. Rounds alternate them; the best of each counts. Also the resident
// memory that each session adds. Usage: bench_photo_pipeline [photos (200)] [rounds (1)]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_photos.h"
#include "files/file_reader.h"
#include "image_features/image_decoding.h"
#include "image_features/image_features.h"
#include "image_features/photo_pipeline.h"
#include "image_features/siglip_embedding.h"
#include "onnx_engine/ort_environment.h"
#include "onnx_engine/siglip_inference.h"
#include "support/bench_support.h"
#include "tessil/blake3.h"

using namespace pairwick;
using Clock = std::chrono::steady_clock;

namespace {

void check(OrtStatus* status) {
    std::string error = take_ort_status_text(status);
    if (!error.empty()) {
        std::fprintf(stderr, "ONNX Runtime: %s\n", error.c_str());
        std::exit(1);
    }
}

// Bare sessions: S threads, each with its own session of T intra-op threads set up as the
// engine sets its sessions up, run the images `batch` at a time, runs k, k + S, ...
bench::CpuStopwatch::Reading bare_sessions(const std::filesystem::path& model,
                                           const SiglipPoolSize& size,
                                           const std::vector<std::vector<float>>& tensors,
                                           size_t batch) {
    const OrtApi& api = *ort_api();
    OrtEnv* environment = shared_ort_environment().release_value();
    std::vector<OrtSession*> sessions(size.sessions);
    for (OrtSession*& session : sessions) {
        OrtSessionOptions* options = nullptr;
        check(api.CreateSessionOptions(&options));
        check(api.SetIntraOpNumThreads(options, static_cast<int>(size.intra_threads)));
        check(api.AddSessionConfigEntry(options, kIntraOpSpinningKey.data(), "0"));
        check(api.CreateSession(environment, model.c_str(), options, &session));
        api.ReleaseSessionOptions(options);
    }
    OrtMemoryInfo* memory = nullptr;
    check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
    // The runs' tensors, joined before the clock starts.
    std::vector<std::vector<float>> joined;
    for (size_t first = 0; first < tensors.size(); first += batch) {
        std::vector<float> values;
        for (size_t i = first; i < std::min(first + batch, tensors.size()); ++i)
            values.insert(values.end(), tensors[i].begin(), tensors[i].end());
        joined.push_back(std::move(values));
    }
    const char* input_name = "pixel_values";
    const char* output_names[] = {"last_hidden_state", "pooler_output"};
    const bench::CpuStopwatch stopwatch;
    std::vector<std::thread> threads;
    for (size_t k = 0; k < sessions.size(); ++k) {
        threads.emplace_back([&, k] {
            for (size_t i = k; i < joined.size(); i += sessions.size()) {
                OrtValue* input = nullptr;
                const int64_t shape[4] = {
                    static_cast<int64_t>(joined[i].size() / kSiglipValuesPerImage), 3, 224, 224};
                check(api.CreateTensorWithDataAsOrtValue(
                    memory, joined[i].data(), joined[i].size() * sizeof(float), shape, 4,
                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input));
                OrtValue* outputs[2] = {nullptr, nullptr};
                check(api.Run(sessions[k], nullptr, &input_name, &input, 1, output_names, 2,
                              outputs));
                api.ReleaseValue(outputs[0]);
                api.ReleaseValue(outputs[1]);
                api.ReleaseValue(input);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const bench::CpuStopwatch::Reading elapsed = stopwatch.read();
    api.ReleaseMemoryInfo(memory);
    for (OrtSession* session : sessions)
        api.ReleaseSession(session);
    return elapsed;
}

// The pipeline's work without the model: read, digest, decode at the analysis size, measures
// and model input, every photo on the data-parallel pool.
bench::CpuStopwatch::Reading bare_decode(const std::vector<std::string>& photos) {
    std::atomic<size_t> measured{0};
    const bench::CpuStopwatch stopwatch;
    tessil::parallel_for_each(photos, [&](const std::string& path) {
        auto bytes = read_regular_file(path, kMaxPhotoReadBytes);
        if (bytes.is_error())
            std::exit(1);
        (void)tessil::blake3_hex(std::span<const std::byte>(bytes.value()));
        auto decoded = decode_image_bytes_oriented(bytes.value(), DecodeSize::Analysis);
        if (decoded.is_error())
            std::exit(1);
        measured += measure_image(decoded.value().pixels).input.size() == kSiglipValuesPerImage;
    });
    const bench::CpuStopwatch::Reading elapsed = stopwatch.read();
    if (measured != photos.size())
        std::exit(1);
    return elapsed;
}

} // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? std::stoul(argv[1]) : 200;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 1;
    std::vector<std::string> photos = bench::benchmark_photos();
    photos.resize(std::min(count, photos.size()));
    const std::filesystem::path model = bench::benchmark_model();
    // Sized as the engine sizes it on a machine with the cores this run may use.
    const unsigned online = bench::cores_available();
    const SiglipPoolSize size = size_siglip_pool(std::nullopt, std::nullopt, online);
    std::printf("photos: %zu JPEGs of 4-8 MP; model %s (%.0f MB)\n", photos.size(),
                model.filename().c_str(), std::filesystem::file_size(model) / 1e6);
    std::printf("pool: %zu sessions x %u intra-op threads (%u cores)\n", size.sessions,
                size.intra_threads, online);

    // Sessions are created at the first checkout of each slot; measure what each one adds.
    auto engine = std::make_shared<SiglipEngine>(model, size.sessions, size.intra_threads, true);
    record_ort_environment();
    uint64_t before = bench::resident_kib();
    for (size_t i = 0; i < size.sessions; ++i) {
        auto start = Clock::now();
        auto guard = engine->checkout();
        if (guard.is_error()) {
            std::fprintf(stderr, "%s\n", guard.error().text().c_str());
            return 1;
        }
        const uint64_t now = bench::resident_kib();
        std::printf("session %zu: created in %.2f s, +%.0f MB resident\n", i,
                    bench::seconds_since(start), (now - before) / 1024.0);
        before = now;
    }

    // Baseline input: the same photos made into model input before the clock starts.
    std::vector<std::vector<float>> tensors(photos.size());
    std::vector<size_t> indices(photos.size());
    for (size_t i = 0; i < indices.size(); ++i)
        indices[i] = i;
    tessil::parallel_for_each(indices, [&](size_t i) {
        auto decoded = decode_image_file_oriented(photos[i], DecodeSize::Analysis);
        if (decoded.is_error())
            std::exit(1);
        tensors[i] = measure_image(decoded.value().pixels).input;
    });

    double pipeline = 1e30, bare = 1e30, bare_pairs = 1e30, decode = 1e30, per_worker = 1e30;
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d, load average: %s\n", round + 1, bench::load_average().c_str());
        auto timings = std::make_shared<ScanTimings>();
        std::atomic<bool> cancel{false};
        PhotoJobContext context{
            .cancel = &cancel, .engine = engine, .timings = timings, .progress = {}};
        const bench::CpuStopwatch pipeline_watch;
        const std::vector<CatalogueRow> rows = photo_job_task(photos, context);
        const auto [seconds, pipeline_cores] = pipeline_watch.read();
        size_t embedded = 0;
        for (const CatalogueRow& row : rows)
            embedded += row.vectors.has_value();
        std::printf("  pipeline: %zu rows (%zu embedded) in %.2f s = %.2f images/s, %.1f cores "
                    "busy\n",
                    rows.size(), embedded, seconds, rows.size() / seconds, pipeline_cores);
        std::printf("    worker time: disk+digest %.2f s, decode %.2f s, features %.2f s\n",
                    timings->disk_hash_ns / 1e9, timings->decode_ns / 1e9,
                    timings->features_ns / 1e9);
        const char* runs = "not tried";
        if (engine->batch_agreement() == BatchAgreement::Same)
            runs = "give the vectors of single runs";
        else if (engine->batch_agreement() == BatchAgreement::Refused)
            runs = "refused by the model, so photos run one at a time";
        else if (engine->batch_agreement() == BatchAgreement::Differs)
            runs = "give other vectors than single runs, so photos run one at a time";
        std::printf("    photo runs of two: %s\n", runs);
        pipeline = std::min(pipeline, seconds);
        // The previous scheme for comparison: each worker of the pool takes a photo through
        // decoding and embedding, waiting for a session when all are busy.
        auto worker_timings = std::make_shared<ScanTimings>();
        PhotoJobContext worker_context{
            .cancel = &cancel, .engine = engine, .timings = worker_timings, .progress = {}};
        const bench::CpuStopwatch worker_watch;
        const size_t worker_rows = tessil::parallel_map(photos, [&](const std::string& path) {
                                       return analyse_photo(path, worker_context);
                                   }).size();
        const auto [worker_seconds, worker_cores] = worker_watch.read();
        std::printf("  one photo per worker: %zu rows in %.2f s = %.2f images/s, %.1f cores busy\n",
                    worker_rows, worker_seconds, worker_rows / worker_seconds, worker_cores);
        per_worker = std::min(per_worker, worker_seconds);
        const auto [decoding, decoding_cores] = bare_decode(photos);
        std::printf("  bare decoding: %zu photos in %.2f s = %.2f images/s, %.1f cores busy\n",
                    photos.size(), decoding, photos.size() / decoding, decoding_cores);
        decode = std::min(decode, decoding);
        const auto [sessions, session_cores] = bare_sessions(model, size, tensors, 1);
        std::printf("  bare sessions, one image a run: %zu tensors in %.2f s = %.2f images/s, "
                    "%.1f cores busy\n",
                    tensors.size(), sessions, tensors.size() / sessions, session_cores);
        bare = std::min(bare, sessions);
        const auto [paired, paired_cores] = bare_sessions(model, size, tensors, 2);
        std::printf("  bare sessions, two images a run: %zu tensors in %.2f s = %.2f images/s, "
                    "%.1f cores busy\n",
                    tensors.size(), paired, tensors.size() / paired, paired_cores);
        bare_pairs = std::min(bare_pairs, paired);
        std::fflush(stdout);
    }
    std::printf("best: pipeline %.2f s, one photo per worker %.2f s, bare sessions %.2f s (two a "
                "run %.2f s), bare decoding %.2f s\n",
                pipeline, per_worker, bare, bare_pairs, decode);
    std::printf("load average: %s\n", bench::load_average().c_str());
    std::printf("peak resident: %.0f MB\n", bench::peak_resident_kib() / 1024.0);
    std::printf("one photo per worker / (bare sessions + bare decoding): %.3f\n",
                per_worker / (bare + decode));
    // The pipeline runs two photos a run: against bare sessions doing the same.
    std::printf("pipeline / bare sessions two a run: %.3f\n", pipeline / bare_pairs);
    std::printf("pipeline / (bare sessions two a run + bare decoding): %.3f\n",
                pipeline / (bare_pairs + decode));
    std::printf("pipeline / bare sessions: %.3f\n", pipeline / bare);
    std::printf("ratio: %.3f\n", pipeline / (bare + decode));
    return 0;
}
