#include "image_features/pixel_budget.h"

#include <algorithm>
#include <utility>

#include "image_features/image_decoding.h"

namespace pairwick {

PixelBudget::Reservation::Reservation(Reservation&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)), m_pixels(other.m_pixels) {}

PixelBudget::Reservation::~Reservation() {
    if (m_budget)
        m_budget->give_back(m_pixels);
}

PixelBudget::Reservation PixelBudget::reserve(uint64_t pixels) {
    std::unique_lock lock(m_mutex);
    const uint64_t ticket = m_next_ticket++;
    m_changed.wait(lock, [&] {
        return ticket == m_serving && (m_in_use == 0 || m_in_use + pixels <= m_capacity);
    });
    ++m_serving;
    m_in_use += pixels;
    m_high_water = std::max(m_high_water, m_in_use);
    // The next in line may fit beside this one.
    m_changed.notify_all();
    return Reservation(*this, pixels);
}

void PixelBudget::give_back(uint64_t pixels) {
    {
        std::lock_guard lock(m_mutex);
        m_in_use -= pixels;
    }
    m_changed.notify_all();
}

uint64_t PixelBudget::in_use() const {
    std::lock_guard lock(m_mutex);
    return m_in_use;
}

uint64_t PixelBudget::waiting() const {
    std::lock_guard lock(m_mutex);
    return m_next_ticket - m_serving;
}

uint64_t PixelBudget::high_water() const {
    std::lock_guard lock(m_mutex);
    return m_high_water;
}

PixelBudget& decode_pixel_budget() {
    // As large as the decoding limit, so that the largest image accepted decodes without
    // waiting for the budget to empty (about 2 GB at its peak inside libheif) while smaller
    // photos share it: twenty-two 12-megapixel images decode at once.
    static PixelBudget budget(kMaxDecodePixels);
    return budget;
}

} // namespace pairwick
