// The configured list of accepted publisher thumbprints (shared by both systems' builds).
#include "platform/installer.h"

namespace orvik::platform {

std::vector<std::string> splitThumbprints(const std::string& text) {
    std::vector<std::string> pieces;
    std::string piece;
    const auto finish = [&] {
        const std::size_t first = piece.find_first_not_of(" \t\r");
        if (first != std::string::npos)
            pieces.push_back(piece.substr(first, piece.find_last_not_of(" \t\r") - first + 1));
        piece.clear();
    };
    for (char c : text) {
        if (c == ',' || c == ';' || c == '\n')
            finish();
        else
            piece += c;
    }
    finish();
    return pieces;
}

} // namespace orvik::platform
