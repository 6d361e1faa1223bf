#include "clustering/path_prefix.h"

namespace pairwick {

namespace {

// Walks a path's components the way a path type splits them: a leading "/" is the root
// component, empty components vanish, and "." counts only at the very start.
class ComponentReader {
  public:
    explicit ComponentReader(std::string_view path) : m_rest(path) {
        if (m_rest.starts_with('/')) {
            m_pending_root = true;
            m_rest.remove_prefix(1);
        }
    }

    // The next component, or empty when there is none.
    std::string_view next() {
        if (m_pending_root) {
            m_pending_root = false;
            m_first = false;
            return "/";
        }
        while (!m_rest.empty()) {
            size_t end = m_rest.find('/');
            std::string_view component = m_rest.substr(0, end);
            m_rest.remove_prefix(end == std::string_view::npos ? m_rest.size() : end + 1);
            bool first = m_first;
            m_first = false;
            if (component.empty() || (component == "." && !first))
                continue;
            return component;
        }
        return {};
    }

  private:
    std::string_view m_rest;
    bool m_pending_root{false};
    bool m_first{true};
};

} // namespace

bool path_starts_with(std::string_view path, std::string_view root) {
    ComponentReader path_components(path);
    ComponentReader root_components(root);
    for (;;) {
        std::string_view wanted = root_components.next();
        if (wanted.empty())
            return true;
        if (path_components.next() != wanted)
            return false;
    }
}

} // namespace pairwick
