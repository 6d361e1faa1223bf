#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "onnx_engine/siglip_engine.h"
#include "tessil/parallel.h"

namespace pairwick {

// Work waiting for its embedding, between the workers that prepare it and the threads that run
// the sessions. A worker takes a place before it starts on an item, so that items being
// prepared and items waiting together stay within the capacity: preparation keeps only a
// little ahead of the sessions instead of taking cores from them, yet runs on as many workers
// as there are places while the sessions wait for it. While the engine is still creating its
// sessions the larger loading capacity holds, so that the workers go on with the work that
// needs no session instead of waiting for the first one.
template <typename Work> class EmbeddingQueue {
  public:
    using Item = std::pair<size_t, Work>;

    EmbeddingQueue(size_t capacity, size_t loading_capacity, const SiglipEngine* engine)
        : m_capacity(capacity), m_loading_capacity(std::max(capacity, loading_capacity)),
          m_engine(engine) {}

    // A place taken for one item. One whose item is not queued (it needs no embedding, or its
    // preparation threw) is given back when the place ends.
    class Place {
      public:
        explicit Place(EmbeddingQueue& queue) : m_queue(queue) {}
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() {
            if (!m_queued)
                m_queue.give_back_place();
        }
        void push(Item item) {
            m_queue.push(std::move(item));
            m_queued = true;
        }

      private:
        EmbeddingQueue& m_queue;
        bool m_queued{false};
    };

    // Waits for a place; false once the queue was abandoned.
    bool take_place() {
        std::unique_lock lock(m_mutex);
        m_space.wait(lock, [&] { return m_places < capacity() || m_abandoned; });
        if (m_abandoned)
            return false;
        ++m_places;
        return true;
    }
    // The item of a place needs no embedding.
    void give_back_place() {
        std::lock_guard lock(m_mutex);
        --m_places;
        m_space.notify_one();
    }
    // Queues the item of a place; dropped once the queue was abandoned.
    void push(Item item) {
        std::lock_guard lock(m_mutex);
        if (m_abandoned)
            return;
        m_items.push_back(std::move(item));
        m_ready.notify_one();
    }
    // Up to `count` items, as soon as one is ready; none once the queue is closed and empty, or
    // abandoned. Their places are free again.
    std::vector<Item> pop(size_t count) {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty() || m_closed || m_abandoned; });
        std::vector<Item> items;
        if (m_abandoned)
            return items;
        while (!m_items.empty() && items.size() < count) {
            items.push_back(std::move(m_items.front()));
            m_items.pop_front();
            --m_places;
        }
        m_space.notify_all();
        return items;
    }
    // No more work will come.
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_ready.notify_all();
    }
    // A consumer failed: the producers stop waiting and what is left is dropped.
    void abandon() {
        std::lock_guard lock(m_mutex);
        m_abandoned = true;
        m_items.clear();
        m_ready.notify_all();
        m_space.notify_all();
    }

  private:
    size_t capacity() const {
        const bool loading =
            m_engine && m_engine->available() && m_engine->session_count() < m_engine->slot_count();
        return loading ? m_loading_capacity : m_capacity;
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_space;
    std::deque<Item> m_items;
    size_t m_capacity;
    size_t m_loading_capacity;
    const SiglipEngine* m_engine;
    size_t m_places{0};
    bool m_closed{false};
    bool m_abandoned{false};
};

// The threads that take items off the queue, up to `per_run` at a time, and hand them to
// `embed`; one per session.
template <typename Work> class Embedders {
  public:
    using Item = typename EmbeddingQueue<Work>::Item;
    using Embed = std::function<void(std::vector<Item>&)>;

    Embedders(size_t count, size_t per_run, EmbeddingQueue<Work>& queue, Embed embed)
        : m_queue(queue), m_per_run(per_run), m_embed(std::move(embed)) {
        for (size_t i = 0; i < count; ++i)
            m_threads.emplace_back([this] { run(); });
    }
    Embedders(const Embedders&) = delete;
    Embedders& operator=(const Embedders&) = delete;
    ~Embedders() { finish(); }

    // Waits until the queue is drained.
    void finish() {
        m_queue.close();
        for (std::thread& thread : m_threads)
            if (thread.joinable())
                thread.join();
    }
    // Rethrows the first failure of an embedding thread.
    void rethrow_failure() {
        if (m_failure)
            std::rethrow_exception(m_failure);
    }

  private:
    void run() {
        try {
            for (std::vector<Item> items = m_queue.pop(m_per_run); !items.empty();
                 items = m_queue.pop(m_per_run)) {
                auto call = [&] { m_embed(items); };
                tessil::detail::run_parallel_item(call);
            }
        } catch (...) {
            {
                std::lock_guard lock(m_failure_mutex);
                if (!m_failure)
                    m_failure = std::current_exception();
            }
            m_queue.abandon();
        }
    }

    EmbeddingQueue<Work>& m_queue;
    size_t m_per_run;
    Embed m_embed;
    std::vector<std::thread> m_threads;
    std::mutex m_failure_mutex;
    std::exception_ptr m_failure;
};

} // namespace pairwick
