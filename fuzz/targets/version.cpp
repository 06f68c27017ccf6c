// Release numbers as a manifest or a program gives them: reading never fails badly, and the order
// is one order (reflexive, antisymmetric, transitive) that is_newer and the written form agree
// with.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvio;
    // Versions come out of a manifest, which the updater reads up to 1 MiB.
    if (size > (std::size_t{1} << 20)) return 0;
    std::string_view input = fuzz::text_of(data, size);

    // Up to three versions, one a line.
    std::vector<Version> versions;
    for (int i = 0; i < 3; ++i) {
        const auto end = input.find('\n');
        if (auto version = parse_version(input.substr(0, end))) {
            // The written form reads back as the same version and is written the same again.
            auto again = parse_version(version->text());
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(compare_versions(*again, *version) == 0);
            FUZZ_CHECK(again->text() == version->text());
            versions.push_back(*version);
        }
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }

    for (const Version& a : versions) {
        FUZZ_CHECK(compare_versions(a, a) == 0);
        FUZZ_CHECK(!is_newer(a, a));
        for (const Version& b : versions) {
            const int ab = compare_versions(a, b), ba = compare_versions(b, a);
            FUZZ_CHECK(ab >= -1 && ab <= 1);
            FUZZ_CHECK(ab == -ba);
            FUZZ_CHECK(is_newer(a, b) == (ab > 0));
            FUZZ_CHECK((ab == 0) == (a.text() == b.text()));
            for (const Version& c : versions)
                if (ab <= 0 && compare_versions(b, c) <= 0) FUZZ_CHECK(compare_versions(a, c) <= 0);
        }
    }
    return 0;
}
