#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pairwick {

// Bounds how many pixels the decoders that hold whole images in memory have at once, across
// all workers. A reservation waits until its pixels fit beside those already held; one larger
// than the whole capacity waits until it can be held alone. Waiters are served in arrival
// order, so that a stream of small requests cannot starve a large one. A holder must not
// reserve again before its reservation ends: the second may wait for the first.
class PixelBudget {
  public:
    class Reservation {
      public:
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&&) = delete;
        Reservation(const Reservation&) = delete;
        ~Reservation();

      private:
        friend class PixelBudget;
        Reservation(PixelBudget& budget, uint64_t pixels) : m_budget(&budget), m_pixels(pixels) {}

        PixelBudget* m_budget;
        uint64_t m_pixels;
    };

    explicit PixelBudget(uint64_t capacity) : m_capacity(capacity) {}
    PixelBudget(const PixelBudget&) = delete;
    PixelBudget& operator=(const PixelBudget&) = delete;

    // Blocks until `pixels` can be held; they go back when the reservation ends.
    Reservation reserve(uint64_t pixels);

    uint64_t capacity() const { return m_capacity; }
    uint64_t in_use() const;
    // Reservations still waiting for their turn.
    uint64_t waiting() const;
    // The most pixels held at once so far (above the capacity only by a reservation held alone).
    uint64_t high_water() const;

  private:
    void give_back(uint64_t pixels);

    const uint64_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_in_use{0};
    uint64_t m_high_water{0};
    uint64_t m_next_ticket{0};
    uint64_t m_serving{0};
};

// The budget shared by the process's decodes that hold whole images: HEIC, and images turned
// by their EXIF orientation before they are scaled for analysis.
PixelBudget& decode_pixel_budget();

} // namespace pairwick
