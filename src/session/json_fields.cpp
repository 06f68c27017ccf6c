/*
 * Words a JSON value for the "invalid type" errors, giving the kind and, for booleans, numbers and
 * strings, the value itself.
 */
#include "session/json_fields.hpp"

namespace talvio::fields {

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            // Unsigned numbers are fetched as such because those above the signed 64-bit maximum,
            // such as 18446744073709551615, would come out negative otherwise.
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: {
            double number = value.get<double>();
            // A whole float still shows as one, the way it was written.
            if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e16)
                return fmt::format("floating point `{:.1f}`", number);
            // Fractions such as 2.5 and whole values from 1e16 up come here; the latter would be
            // long rows of digits in the fixed form.
            return fmt::format("floating point `{}`", number);
        }
        case Json::value_t::string:
            return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace talvio::fields
