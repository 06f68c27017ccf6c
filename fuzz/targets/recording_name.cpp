// Recording names from the page, made into file stems.

#include <cstdint>

#include "fuzz_support.hpp"
#include "lib/text.hpp"
#include "recorder/recording_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvio;
    if (size > fuzz::kTextFrameLimit) return 0;
    std::string stem = clean_recording_name(fuzz::text_of(data, size));
    // A name inside the recordings folder, not hidden, that any file system takes.
    FUZZ_CHECK(!stem.empty());
    FUZZ_CHECK(stem.find('/') == std::string::npos);
    FUZZ_CHECK(stem.find('\\') == std::string::npos);
    FUZZ_CHECK(stem.find('\0') == std::string::npos);
    FUZZ_CHECK(!stem.starts_with('.'));
    FUZZ_CHECK(is_utf8(stem));
    FUZZ_CHECK(stem.size() <= size || stem == "Recording");
    // Only the plain space is left of white space, and never at the end.
    FUZZ_CHECK(stem.find_first_of("\t\n\v\f\r") == std::string::npos);
    FUZZ_CHECK(!stem.ends_with(' '));
    return 0;
}
