// Photo pipeline throughput (read, digest, decode, features, embedding) on 200 JPEGs of 4 to 8
// megapixels with a SigLIP-base-shaped model, against its two halves run bare with the same
// thread budget: ONNX Runtime sessions running the same model on tensors made beforehand, and
// the reading, digesting, decoding and measuring of the same photos on the data-parallel pool
// without the model; and, for comparison, the previous scheme of one photo per pool worker from
// decoding to embedding. Rounds alternate the four; the best of each counts. Also the resident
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

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void check(OrtStatus* status) {
    std::string error = take_ort_status_text(status);
    if (!error.empty()) {
        std::fprintf(stderr, "ONNX Runtime: %s\n", error.c_str());
        std::exit(1);
    }
}

// Bare sessions: S threads, each with its own session of T intra-op threads set up as the
// engine sets its sessions up, run the images k, k + S, ... one at a time.
double bare_sessions_seconds(const std::filesystem::path& model, const SiglipPoolSize& size,
                             const std::vector<std::vector<float>>& tensors) {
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
    const int64_t shape[4] = {1, 3, 224, 224};
    const char* input_name = "pixel_values";
    const char* output_names[] = {"last_hidden_state", "pooler_output"};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t k = 0; k < sessions.size(); ++k) {
        threads.emplace_back([&, k] {
            for (size_t i = k; i < tensors.size(); i += sessions.size()) {
                OrtValue* input = nullptr;
                check(api.CreateTensorWithDataAsOrtValue(
                    memory, const_cast<float*>(tensors[i].data()),
                    tensors[i].size() * sizeof(float), shape, 4,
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
    const double elapsed = seconds_since(start);
    api.ReleaseMemoryInfo(memory);
    for (OrtSession* session : sessions)
        api.ReleaseSession(session);
    return elapsed;
}

// The pipeline's work without the model: read, digest, decode at the analysis size, measures
// and model input, every photo on the data-parallel pool.
double bare_decode_seconds(const std::vector<std::string>& photos) {
    std::atomic<size_t> measured{0};
    auto start = Clock::now();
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
    const double elapsed = seconds_since(start);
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
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const SiglipPoolSize size = size_siglip_pool(
        std::nullopt, std::nullopt, online > 0 ? std::optional<unsigned>(online) : std::nullopt);
    std::printf("photos: %zu JPEGs of 4-8 MP; model %s (%.0f MB)\n", photos.size(),
                model.filename().c_str(), std::filesystem::file_size(model) / 1e6);
    std::printf("pool: %zu sessions x %u intra-op threads (%ld cores)\n", size.sessions,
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
        std::printf("session %zu: created in %.2f s, +%.0f MB resident\n", i, seconds_since(start),
                    (now - before) / 1024.0);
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

    double pipeline = 1e30, bare = 1e30, decode = 1e30, per_worker = 1e30;
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d, load average: %s\n", round + 1, bench::load_average().c_str());
        auto timings = std::make_shared<ScanTimings>();
        std::atomic<bool> cancel{false};
        PhotoJobContext context{
            .cancel = &cancel, .engine = engine, .timings = timings, .progress = {}};
        auto start = Clock::now();
        const std::vector<CatalogueRow> rows = photo_job_task(photos, context);
        const double seconds = seconds_since(start);
        size_t embedded = 0;
        for (const CatalogueRow& row : rows)
            embedded += row.vectors.has_value();
        std::printf("  pipeline: %zu rows (%zu embedded) in %.2f s = %.2f images/s\n", rows.size(),
                    embedded, seconds, rows.size() / seconds);
        std::printf("    worker time: disk+digest %.2f s, decode %.2f s, features %.2f s\n",
                    timings->disk_hash_ns / 1e9, timings->decode_ns / 1e9,
                    timings->features_ns / 1e9);
        pipeline = std::min(pipeline, seconds);
        // The previous scheme for comparison: each worker of the pool takes a photo through
        // decoding and embedding, waiting for a session when all are busy.
        auto worker_timings = std::make_shared<ScanTimings>();
        PhotoJobContext worker_context{
            .cancel = &cancel, .engine = engine, .timings = worker_timings, .progress = {}};
        start = Clock::now();
        const size_t worker_rows = tessil::parallel_map(photos, [&](const std::string& path) {
                                       return analyse_photo(path, worker_context);
                                   }).size();
        const double worker_seconds = seconds_since(start);
        std::printf("  one photo per worker: %zu rows in %.2f s = %.2f images/s\n", worker_rows,
                    worker_seconds, worker_rows / worker_seconds);
        per_worker = std::min(per_worker, worker_seconds);
        const double decoding = bare_decode_seconds(photos);
        std::printf("  bare decoding: %zu photos in %.2f s = %.2f images/s\n", photos.size(),
                    decoding, photos.size() / decoding);
        decode = std::min(decode, decoding);
        const double sessions = bare_sessions_seconds(model, size, tensors);
        std::printf("  bare sessions: %zu tensors in %.2f s = %.2f images/s\n", tensors.size(),
                    sessions, tensors.size() / sessions);
        bare = std::min(bare, sessions);
        std::fflush(stdout);
    }
    std::printf("best: pipeline %.2f s, one photo per worker %.2f s, bare sessions %.2f s, bare "
                "decoding %.2f s\n",
                pipeline, per_worker, bare, decode);
    std::printf("load average: %s\n", bench::load_average().c_str());
    std::printf("peak resident: %.0f MB\n", bench::peak_resident_kib() / 1024.0);
    std::printf("pipeline / bare sessions: %.3f\n", pipeline / bare);
    std::printf("one photo per worker / (bare sessions + bare decoding): %.3f\n",
                per_worker / (bare + decode));
    std::printf("ratio: %.3f\n", pipeline / (bare + decode));
    return 0;
}
