#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "tessil/panic.h"

namespace tessil {

// Bounds the data-parallel pool to `threads` threads for the rest of the process (so that it
// leaves room for ONNX Runtime's own threads); a later call replaces the bound.
void set_parallel_thread_limit(size_t threads);

namespace detail {

// An exception that escapes one item is a panic of that item: the hook runs on the worker
// (unless it already ran for a panic), and the caller gets it as a PanicException.
// The item runs isolated: while it waits for nested parallel work, its thread takes only that
// work, never a sibling item that could block on something the waiting item holds.
template <typename F> void run_parallel_item(F& function) {
    try {
        tbb::this_task_arena::isolate([&] { function(); });
    } catch (...) {
        throw PanicException(panic_from_exception(std::current_exception()));
    }
}

} // namespace detail

// Calls `function(item)` for every item on the data-parallel pool and returns when all are done.
template <typename Range, typename F> void parallel_for_each(Range& items, F&& function) {
    const size_t count = std::size(items);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i) {
                              auto call = [&] { function(items[i]); };
                              detail::run_parallel_item(call);
                          }
                      });
}

// `function(item)` for every item, in the items' order.
template <typename T, typename F>
auto parallel_map(const std::vector<T>& items, F&& function)
    -> std::vector<std::invoke_result_t<F&, const T&>> {
    using R = std::invoke_result_t<F&, const T&>;
    std::vector<std::optional<R>> slots(items.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, items.size()),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i) {
                              auto call = [&] { slots[i].emplace(function(items[i])); };
                              detail::run_parallel_item(call);
                          }
                      });
    std::vector<R> results;
    results.reserve(slots.size());
    for (auto& slot : slots)
        results.push_back(std::move(*slot));
    return results;
}

// `function(item)` for every item on the data-parallel pool, keeping the results that hold a
// value, in the items' order.
template <typename T, typename F>
auto parallel_filter_map(const std::vector<T>& items, F&& function)
    -> std::vector<typename std::invoke_result_t<F&, const T&>::value_type> {
    auto results = parallel_map(items, std::forward<F>(function));
    std::vector<typename std::invoke_result_t<F&, const T&>::value_type> kept;
    kept.reserve(results.size());
    for (auto& result : results) {
        if (result)
            kept.push_back(std::move(*result));
    }
    return kept;
}

} // namespace tessil
