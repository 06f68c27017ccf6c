#include "server/phone_clipboard.hpp"

#include <fstream>

namespace talvio::phone_sim {

std::string PhoneClipboard::get() const {
    std::lock_guard lock(mutex_);
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void PhoneClipboard::set(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::error_code ignored;
    std::filesystem::create_directories(file_.parent_path(), ignored);
    // Through a temporary file: a reader never sees half a text.
    auto temp = file_;
    temp += ".tmp";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(temp, file_, ignored);
}

}  // namespace talvio::phone_sim
