/*
 * The static initialiser runs once even when threads race, and dropping four hyphens leaves 32 of
 * 36 characters.
 */
#include "media_server/server_token.h"

#include <algorithm>

#include "tessil/random.h"

namespace pairwick {

const std::string& server_token() {
    static const std::string token = [] {
        std::string uuid = tessil::random_uuid();
        std::erase(uuid, '-');
        return uuid;
    }();
    return token;
}

} // namespace pairwick
