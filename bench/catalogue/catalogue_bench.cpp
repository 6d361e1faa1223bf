// Upsert and lookup rows per second with one 768-float vector per row on a 100,000-row
// catalogue, and the peak memory of the process.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include <stdlib.h>

#include "db/catalogue_statements.h"
#include "support/bench_support.h"

using namespace pairwick;

// Fills a new catalogue in a temporary folder with generated rows, then fetches each row by path
// in shuffled order and prints both rates. Only the upsert calls and the lookup loop are timed;
// making the rows is left out. Both phases build the path from the row number with the same
// expression, so the two must change together. The exit status is 0 only if every row came back
// and the float count matches.
int main(int argc, char** argv) {
    size_t const row_count = argc > 1 ? std::stoul(argv[1]) : 100000;
    // One batch holds 5,000 x 768 floats of 4 bytes, about 15 MB of vector data, which bounds what
    // the generator adds to the peak memory.
    size_t const batch_rows = 5000;
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "pw-bench-db-XXXXXX").string();
    std::string const folder = ::mkdtemp(pattern.data());
    int status = 0;
    {
        // The enclosing block lets go of the database before the folder is removed at the end.
        auto db_or = open_catalogue(folder + "/vectors.db");
        if (db_or.is_error()) {
            std::fprintf(stderr, "%s\n", db_or.error().text().c_str());
            return 1;
        }
        auto db = db_or.release_value();
        // One fixed seed drives both the vectors and the shuffle, so runs with the same row count
        // repeat the same work.
        std::mt19937 random(7);
        std::normal_distribution<float> normal(0.0f, 1.0f);

        // Rows are made and written one batch at a time, as the scan stages do.
        double upsert_seconds = 0;
        double upsert_cpu_seconds = 0;
        std::vector<CatalogueRow> batch;
        // The last batch may be short: 12,000 rows give batches starting at 0, 5000 and 10000, the
        // last with 2,000 rows.
        for (size_t start = 0; start < row_count; start += batch_rows) {
            batch.clear();
            for (size_t i = start; i < std::min(row_count, start + batch_rows); ++i) {
                CatalogueRow row;
                // Row 12345 becomes /photos/2024/folder_45/IMG_12345.jpg; the running number keeps
                // paths unique while the folders repeat.
                row.path = "/photos/2024/folder_" + std::to_string(i % 100) + "/IMG_" +
                           std::to_string(i) + ".jpg";
                row.size = 1000000 + i;
                row.mtime = 1700000000.0 + double(i) / 7.0;
                row.phash = std::string(64, 'a');
                row.resolution = "4032x3024";
                row.sharpness = 100.0 + double(i);
                std::vector<float> vector(768);
                // Holds the squared length until the division takes its root: components 3 and 4
                // add up to 25 and become 0.6 and 0.8, a vector of length 1.
                float norm = 0;
                for (auto& value : vector) {
                    value = normal(random);
                    norm += value * value;
                }
                for (auto& value : vector)
                    value /= std::sqrt(norm);
                row.vectors = std::vector<std::vector<float>>{std::move(vector)};
                row.dhashes = std::vector<std::vector<uint8_t>>{{1, 2, 3, 4, 5, 6, 7, 8}};
                row.last_scan = 1700000000.0;
                batch.push_back(std::move(row));
            }
            // The clocks start once the batch is complete, so drawing random numbers does not
            // count as upsert time.
            auto const start_time = std::chrono::steady_clock::now();
            double const start_cpu = bench::process_cpu_seconds();
            if (auto result = catalogue_upsert_batch(*db, batch); result.is_error()) {
                std::fprintf(stderr, "%s\n", result.error().text().c_str());
                return 1;
            }
            upsert_seconds += bench::seconds_since(start_time);
            upsert_cpu_seconds += bench::process_cpu_seconds() - start_cpu;
        }
        // clear alone keeps the capacity, so shrink_to_fit asks for the batch's storage back
        // before the lookups.
        batch.clear();
        batch.shrink_to_fit();

        std::vector<size_t> order(row_count);
        for (size_t i = 0; i < row_count; ++i)
            order[i] = i;
        // Each index still occurs exactly once, so every row is looked up once, but not in the
        // order of insertion.
        std::shuffle(order.begin(), order.end(), random);
        size_t found = 0;
        size_t floats = 0;
        auto const lookup_start = std::chrono::steady_clock::now();
        for (size_t i : order) {
            auto row = catalogue_get(*db, "/photos/2024/folder_" + std::to_string(i % 100) +
                                              "/IMG_" + std::to_string(i) + ".jpg");
            // An error, an absent row and a row without vectors all count as not found; the loop
            // goes on and the exit status reports it.
            if (!row.is_error() && row.value() && row.value()->vectors) {
                ++found;
                floats += row.value()->vectors->front().size();
            }
        }
        double const lookup_seconds = bench::seconds_since(lookup_start);
        std::error_code error;
        auto const file_bytes = std::filesystem::file_size(folder + "/vectors.db", error);

        std::printf("rows: %zu (768 floats each), catalogue file: %.1f MiB\n", row_count,
                    double(file_bytes) / 1048576.0);
        std::printf("load average: %s\n", pairwick::bench::load_average().c_str());
        std::printf("upsert: %.2f s (%.2f s of processor time), %.0f rows/s in batches of %zu\n",
                    upsert_seconds, upsert_cpu_seconds, double(row_count) / upsert_seconds,
                    batch_rows);
        std::printf("lookup (random order): %.2f s, %.0f rows/s, found %zu\n", lookup_seconds,
                    double(row_count) / lookup_seconds, found);
        std::printf("peak memory: %.1f MiB\n", double(bench::peak_resident_kib()) / 1024.0);
        // For 100,000 rows the float total must be 76,800,000, which also catches vectors that
        // came back with a wrong length.
        status = found == row_count && floats == row_count * 768 ? 0 : 1;
    }
    std::error_code error;
    // The overload with an error code does not throw on a failed removal, so the status found
    // above is still returned.
    std::filesystem::remove_all(folder, error);
    return status;
}
