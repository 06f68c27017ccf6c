// The release manifest as any server might send it: an offer is made only for a version strictly
// newer than the running one, over https, within the size limit, and every text is valid UTF-8
// (offers and errors go to the page as JSON).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.hpp"
#include "lib/text.hpp"
#include "update/download_bound.hpp"
#include "update/manifest.hpp"
#include "update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvio;
    // The updater refuses a manifest over 1 MiB before reading it.
    if (size > (std::size_t{1} << 20)) return 0;
    const std::string_view json = fuzz::text_of(data, size);

    for (std::string_view running : {"0.2.1", "1.0.0-rc.1", "0.0.0", "99.0.0"}) {
        auto result = read_manifest(json, "linux-x86_64", running);
        if (!result) {
            FUZZ_CHECK(!result.error().empty() && is_utf8(result.error()));
            continue;
        }
        if (!*result) continue;
        const UpdateOffer& offer = **result;
        auto offered = parse_version(offer.version);
        auto current = parse_version(running);
        FUZZ_CHECK(offered && current && is_newer(*offered, *current));
        FUZZ_CHECK(offer.current_version == running);
        FUZZ_CHECK(offer.url.starts_with("https://"));
        FUZZ_CHECK(!offer.size || (*offer.size > 0 && *offer.size <= kPackageSizeLimit));
        FUZZ_CHECK(!offer.date || is_date_time(*offer.date));
        FUZZ_CHECK(is_utf8(offer.version) && is_utf8(offer.url) && is_utf8(offer.signature));
        FUZZ_CHECK(!offer.notes || is_utf8(*offer.notes));
    }
    return 0;
}
