/*
 * Turns step numbers into decimal times and video frames into step numbers. The constructor splits
 * the step length into whole digits and a count of decimals, and the other methods work on those,
 * so rounding errors do not build up with the step number. Floating point is left to the
 * conversion at the end of seconds() and to a fallback in nearestStep().
 */
#include "io/step_time.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brisel::io {

StepTime::StepTime(double seconds) : step_seconds_(seconds) {
    // The shortest fixed-point decimal that reads back as `seconds`.
    char text[400];
    // For 0.006 the text is "0.006": the point is dropped to give "0006", decimals_ becomes 3 and
    // digits_ becomes "6".
    const auto done = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed);
    const std::string decimal(text, done.ptr);
    const std::size_t point = decimal.find('.');
    std::string digits = point == std::string::npos ? decimal : decimal.substr(0, point) + decimal.substr(point + 1);
    decimals_ = point == std::string::npos ? 0 : static_cast<int>(decimal.size() - point - 1);
    const std::size_t first = digits.find_first_not_of('0');
    digits_ = first == std::string::npos ? "0" : digits.substr(first);
    // Longer digit strings leave mantissa_ at 0, which sends nearestStep() to its floating-point
    // branch.
    if (digits_.size() <= 9) mantissa_ = std::strtoll(digits_.c_str(), nullptr, 10);
}

std::string StepTime::text(long long step) const {
    // digits_ times step, digit by digit from the last (steps are below
    // 2^31 in every program, so no product overflows).
    const unsigned long long factor = static_cast<unsigned long long>(step < 0 ? 0 : step);
    std::string product;
    unsigned long long carry = 0;
    for (std::size_t k = digits_.size(); k-- > 0;) {
        const unsigned long long value = static_cast<unsigned long long>(digits_[k] - '0') * factor + carry;
        product.insert(product.begin(), static_cast<char>('0' + value % 10));
        carry = value / 10;
    }
    for (; carry > 0; carry /= 10) product.insert(product.begin(), static_cast<char>('0' + carry % 10));
    // Pads so that at least one digit stands before the point: step 10 of 0.006 s gives "60",
    // padded to "0060", split into "0" and "060", and returned as "0.06".
    if (static_cast<int>(product.size()) <= decimals_) product.insert(0, decimals_ + 1 - product.size(), '0');
    std::string whole = product.substr(0, product.size() - decimals_);
    std::string fraction = product.substr(product.size() - decimals_);
    const std::size_t first = whole.find_first_not_of('0');
    whole = first == std::string::npos ? "0" : whole.substr(first);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    return fraction.empty() ? whole : whole + "." + fraction;
}

double StepTime::seconds(long long step) const { return std::strtod(text(step).c_str(), nullptr); }

long long StepTime::nearestStep(long long frame, int fps) const {
    // frame / fps seconds at digits_ x 10^-decimals_ s a step: exact in
    // whole numbers where they fit, rounded half up.
    if (mantissa_ > 0 && decimals_ <= 9 && frame >= 0 && frame < (1LL << 31)) {
        // With frame below 2^31 and scale at most 10^9, twice the numerator stays under 2^63.
        // Frame 1 at 30 fps and 0.006 s gives (2000 + 180) / 360, which is step 6.
        long long scale = 1;
        for (int k = 0; k < decimals_; ++k) scale *= 10;
        const long long numerator = frame * scale;
        const long long denominator = static_cast<long long>(fps) * mantissa_;
        return (2 * numerator + denominator) / (2 * denominator);
    }
    return static_cast<long long>(
        std::floor(static_cast<long double>(frame) / (static_cast<long double>(fps) * step_seconds_) + 0.5L));
}

}  // namespace brisel::io
