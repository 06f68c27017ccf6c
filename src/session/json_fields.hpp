/*
 * Reads typed fields out of a JSON object without silent conversions between kinds of value.
 * Reader looks a member up, convert checks its type and range, and describe and type_name supply
 * the two halves of the error text. Errors are sticky: callers read all their fields in a row and
 * then look at error() once, before they use any of the values.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "lib/json.hpp"

// Strict decoding of the members of a JSON object into typed fields, with the error texts of a
// strict deserialiser ("missing field `x`", "invalid value: integer `-1`, expected u32", ...).
namespace talvio::fields {

// How a JSON value is named in an error text.
std::string describe(const Json& value);

// The name of the expected type in error texts. A type used with convert needs a branch here.
template <typename T>
constexpr const char* type_name() {
    if constexpr (std::is_same_v<T, bool>)
        return "a boolean";
    else if constexpr (std::is_same_v<T, std::string>)
        return "a string";
    else if constexpr (std::is_same_v<T, float>)
        return "f32";
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "i64";
}

// A value of the wrong kind gives "invalid type"; an integer of the right kind that does not fit T
// gives "invalid value".
template <typename T>
std::expected<T, std::string> convert(const Json& value) {
    auto wrong_type = [&] {
        return std::unexpected(
            fmt::format("invalid type: {}, expected {}", describe(value), type_name<T>()));
    };
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return wrong_type();
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return wrong_type();
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, float>) {
        if (!value.is_number()) return wrong_type();
        // Integers are accepted too, so 1 reads as 1.0f; digits beyond float precision are rounded
        // away.
        return static_cast<float>(value.get<double>());
    } else {
        // A non-negative number may be stored as signed or unsigned, so both go through one check:
        // 300 for a u8 gives "invalid value: integer `300`, expected u8".
        if (value.is_number_unsigned() ||
            (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
            std::uint64_t n = value.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(
                    fmt::format("invalid value: integer `{}`, expected {}", n, type_name<T>()));
            return static_cast<T>(n);
        }
        // Only negative integers are left at this point.
        if (value.is_number_integer()) {
            std::int64_t n = value.get<std::int64_t>();
            // Split at compile time: no negative number fits an unsigned type, and comparing one
            // with unsigned limits could convert it to a huge positive value.
            if constexpr (std::is_unsigned_v<T>) {
                return std::unexpected(
                    fmt::format("invalid value: integer `{}`, expected {}", n, type_name<T>()));
            } else {
                if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
                    return std::unexpected(
                        fmt::format("invalid value: integer `{}`, expected {}", n, type_name<T>()));
                return static_cast<T>(n);
            }
        }
        // Floats end up here even when whole, so 1.0 is refused for an integer field.
        return wrong_type();
    }
}

// Reads one member after another; the first failure is kept and later reads do nothing.
class Reader {
  public:
    // Keeps references only, so both arguments must outlive the Reader.
    Reader(const Json& object, const std::vector<std::string>& duplicates)
        : object_(object), duplicates_(duplicates) {}

    template <typename T>
    T required(const char* name) {
        return read<T>(name, std::nullopt);
    }

    // The fallback stands in for an absent member only. One that is present but null or of the
    // wrong type is still an error.
    template <typename T>
    T optional(const char* name, T fallback) {
        return read<T>(name, std::optional<T>(std::move(fallback)));
    }

    // Lets a caller report a problem of its own under the same rule: an earlier error stays.
    void fail(std::string error) {
        if (!error_) error_ = std::move(error);
    }
    const std::optional<std::string>& error() const { return error_; }

  private:
    template <typename T>
    T read(const char* name, std::optional<T> fallback) {
        // T{} is only a placeholder, here and after each failure below; error() tells it from a
        // real zero or empty string.
        if (error_) return T{};
        // Must be asked separately, since the parsed object holds just one value per name and no
        // longer shows the repetition.
        if (std::find(duplicates_.begin(), duplicates_.end(), name) != duplicates_.end()) {
            error_ = fmt::format("duplicate field `{}`", name);
            return T{};
        }
        auto member = object_.find(name);
        if (member == object_.end()) {
            if (fallback) return *fallback;
            error_ = fmt::format("missing field `{}`", name);
            return T{};
        }
        auto value = convert<T>(*member);
        if (!value) {
            // Unlike the duplicate and missing errors, this text does not name the field.
            error_ = value.error();
            return T{};
        }
        return *value;
    }

    const Json& object_;
    const std::vector<std::string>& duplicates_;
    std::optional<std::string> error_;
};

}  // namespace talvio::fields
