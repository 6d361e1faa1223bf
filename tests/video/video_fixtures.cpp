/*
 * Gives the video tests a logging ffmpeg, generated clips, a filled catalogue and ways to read
 * results back. While a FfmpegWrapper lives, the process's ffmpeg path points to its script, and
 * the log which that script writes is what runs() returns and prewarm_encodes searches. The
 * remaining helpers stand alone and keep no state of their own.
 */
#include "video_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <span>

#include <fmt/format.h>

#include "db/catalogue_statements.h"
#include "support/temp_folder.h"
#include "support/test_media.h"
#include "video/child_process_registry.h"
#include "video/hls_prewarm.h"
#include "video/hls_stream.h"
#include "video/sidecar.h"

namespace fs = std::filesystem;

namespace pairwick::testing {

// The real path is looked up before the override is set; the other way round the script would call
// itself. The log line is written before `body` runs, so a run that fails is recorded as well.
FfmpegWrapper::FfmpegWrapper(const fs::path& folder, const std::string& body)
    : m_log(folder / "ffmpeg-runs.log"), m_real(sidecar_path("ffmpeg").release_value()) {
    const fs::path script = folder / "ffmpeg-wrapper";
    // The paths stand in single quotes, so blanks in them do no harm, but `folder` must not
    // contain a single quote.
    write_file(script, "#!/bin/sh\nREAL='" + m_real.string() + "'\necho \"$*\" >> '" +
                           m_log.string() + "'\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    set_sidecar_path_for_testing("ffmpeg", script);
}

FfmpegWrapper::~FfmpegWrapper() {
    set_sidecar_path_for_testing("ffmpeg", m_real);
}

std::vector<std::string> FfmpegWrapper::runs() const {
    std::vector<std::string> lines;
    // Before the first run there may be no log; the stream then fails to open and the list stays
    // empty.
    std::ifstream log(m_log);
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

void make_clip(const std::string& path, double seconds, const std::vector<std::string>& video_args,
               const std::vector<std::string>& audio_args, const std::string& video_source) {
    std::vector<std::string> args{"-f", "lavfi", "-i", video_source};
    if (!audio_args.empty())
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine"});
    // Placed after the inputs, -t limits the output. The generated sources have no end of their
    // own, so without it the encode would not stop.
    args.insert(args.end(), {"-t", fmt::format("{}", seconds)});
    args.insert(args.end(), video_args.begin(), video_args.end());
    args.insert(args.end(), audio_args.begin(), audio_args.end());
    args.push_back(path);
    run_ffmpeg_tool(args);
}

std::shared_ptr<CatalogueDb> catalogue_with(const fs::path& folder,
                                            const std::vector<CataloguedVideo>& videos) {
    auto db = open_catalogue((folder / kCatalogueFileName).string()).release_value();
    std::vector<CatalogueRow> rows;
    for (const CataloguedVideo& video : videos) {
        CatalogueRow row;
        row.path = video.path;
        row.codec = video.codec;
        row.duration = video.duration;
        row.resolution = "320x240";
        rows.push_back(std::move(row));
    }
    // EXPECT and not ASSERT, which can only be used in a function that returns void.
    EXPECT_FALSE(catalogue_upsert_batch(*db, std::span(rows)).is_error());
    return db;
}

void kill_registered_encoders() {
    // Outlives the locked block, so the entries taken from the registry are destroyed after the
    // lock is released.
    std::vector<RunningChild> entries;
    {
        auto registry = child_registry_lock();
        for (auto& [key, entry] : *registry) {
            if (entry.child)
                (void)entry.child->kill(9);
            entries.push_back(std::move(entry));
        }
        registry->clear();
    }
}

std::vector<std::string> top_level_boxes(const fs::path& file) {
    std::vector<std::string> types;
    std::ifstream in(file, std::ios::binary);
    for (;;) {
        unsigned char header[8];
        if (!in.read(reinterpret_cast<char*>(header), 8))
            break;
        // The size is big-endian and includes the 8 header bytes: 00 00 00 20 is 32, so the seek
        // below skips 24 more.
        uint64_t size =
            (uint64_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        types.emplace_back(reinterpret_cast<char*>(header) + 4, 4);
        // In this format 0 means a box that runs to the end of the file and 1 a 64-bit size after
        // the type. The walk ends at either, with the box's type already in the list.
        if (size < 8)
            break;
        in.seekg(static_cast<std::streamoff>(size - 8), std::ios::cur);
    }
    return types;
}

std::vector<std::string> prewarm_encodes(const FfmpegWrapper& ffmpeg,
                                         const std::vector<std::string>& videos) {
    std::vector<std::string> order;
    for (const auto& line : ffmpeg.runs()) {
        if (line.find("-f hls") == std::string::npos)
            continue;
        // A video encoded more than once is listed once for each run.
        for (const auto& video : videos)
            if (line.find(hls_stream_dir_name(video, kPrewarmWidth)) != std::string::npos)
                order.push_back(video);
    }
    return order;
}

} // namespace pairwick::testing
