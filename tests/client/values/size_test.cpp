// Byte sizes with 1024-based units.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "src/exceptions.h"
#include "src/utilsSize.h"

namespace {

using cli::ConversionError;
using cli::OutOfRangeError;
namespace size = cli::size;

// Parses the text as a size of T and renders it back, so one string carries the whole result: "1K"
// on an int gives "= 1024", a refusal gives the kind of error and its message. The prefix keeps
// the two error types apart in a table row; an exception of another type escapes and fails the
// test.
template <typename T>
std::string sizeOutcome(const std::string& text) {
    try {
        return "= " + size::toServerString<T>(size::fromString<T>(text));
    } catch (const OutOfRangeError& e) {
        return "range: " + e.message;
    } catch (const ConversionError& e) {
        return "conversion: " + e.message;
    }
}

struct SizeCase {
    const char* text;
    std::string expected;
};

template <typename T>
void runSizeTable(const std::vector<SizeCase>& cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The brackets keep an
    // empty text visible in the failure output.
    for (const SizeCase& c : cases) EXPECT_EQ(sizeOutcome<T>(c.text), c.expected) << "text [" << c.text << "]";
}

// The type differs when only the part before the unit failed to parse: the message then names a
// floating point number and quotes that part without its unit.
std::string sizeConv(const std::string& text, const std::string& type = "size") {
    return "conversion: Failed to convert \"" + text + "\" to " + type;
}
std::string sizeRange(const std::string& text, const std::string& bounds) {
    return "range: Value \"" + text + "\" is out of range " + bounds;
}

// The limit is one byte short of 2^64, which is exactly 16384P. Cutting the exact quotient would
// give 16383.99, so this bound expects the rounded amount, as does llRange for its upper end.
const char* const ullRange = "<0..18446744073709551615 (16384.00P)>";
const char* const llRange = "<-9223372036854775808 (-8192.00P)..9223372036854775807 (8192.00P)>";

TEST(SizeParse, UnitsAndTheirSpellings) {
    // A fractional amount is multiplied by its unit first and then loses what is left of a
    // fraction: 1.5K is 1536, while 0.5 becomes 0. Exponents, hexadecimal and the words nan and
    // inf are refused, though a general floating point parser would take them. 16384P is 2^64, one
    // more than the type holds.
    runSizeTable<unsigned long long>({
        {"512", "= 512"},
        {"512b", "= 512"},
        {"10B", "= 10"},
        {"10BB", "= 10"},
        {"10K", "= 10240"},
        {"10KB", "= 10240"},
        {"10kb", "= 10240"},
        {"10Kb", "= 10240"},
        {"3m", "= 3145728"},
        {"10G", "= 10737418240"},
        {"1.5TB", "= 1649267441664"},
        {"2P", "= 2251799813685248"},
        {"1.5K", "= 1536"},
        {"0.5", "= 0"},
        {"0", "= 0"},
        {"+4K", "= 4096"},
        {"K", sizeConv("K")},
        {"", sizeConv("")},
        {"10KiB", sizeConv("10KiB")},
        {"10X", sizeConv("10X")},
        {"10KX", sizeConv("10KX")},
        {"1e3", sizeConv("1e3")},
        {"1E3", sizeConv("1E3")},
        // The number before the unit is read alone, so its error names only it.
        {"10 K", sizeConv("10 ", "double precision floating point number")},
        {"0x10K", sizeConv("0x10K")},
        {"nan", sizeConv("nan")},
        {"inf", sizeConv("inf")},
        {"1.5.2K", sizeConv("1.5.2", "double precision floating point number")},
        {"16384P", sizeRange("16384P", ullRange)},
    });
}

// Each type is tried near its own limits, with values that would turn into other numbers if
// narrowed unchecked. For unsigned types the minus sign alone decides, so even -0 is out of range,
// but a lone "-" has no number and is a conversion error.
TEST(SizeParse, LimitsPerType) {
    // Bounds below 1024 in magnitude appear without an amount in parentheses.
    runSizeTable<signed char>({{"127", "= 127"}, {"-128", "= -128"}, {"300", sizeRange("300", "<-128..127>")}});
    // 128K is 131072, whose low 16 bits are all zero, so a check made after narrowing to short
    // would see a valid 0. The upper bound reads 31.99K because 32767 / 1024 is cut, not rounded.
    runSizeTable<short>({
        {"31K", "= 31744"},
        {"-32K", "= -32768"},
        {"-1.5K", "= -1536"},
        {"128K", sizeRange("128K", "<-32768 (-32.00K)..32767 (31.99K)>")},
    });
    runSizeTable<int>({{"1G", "= 1073741824"}, {"2G", sizeRange("2G", "<-2147483648 (-2.00G)..2147483647 (1.99G)>")}});
    // 8192P is 2^63, one above the maximum, so 8191P is the largest whole number of P that fits.
    runSizeTable<long long>({
        {"8191P", "= 9222246136947933184"},
        {"8193P", sizeRange("8193P", llRange)},
        {"8192P", sizeRange("8192P", llRange)},
    });
    runSizeTable<unsigned char>(
        {{"255", "= 255"}, {"256", sizeRange("256", "<0..255>")}, {"-1", sizeRange("-1", "<0..255>")}});
    runSizeTable<unsigned short>({{"63K", "= 64512"}, {"64K", sizeRange("64K", "<0..65535 (63.99K)>")}});
    // 3G is above the int maximum but fits here, which shows that the limit follows the unsigned
    // type.
    runSizeTable<unsigned int>({
        {"3G", "= 3221225472"},
        {"-1", sizeRange("-1", "<0..4294967295 (3.99G)>")},
        {"-1.5K", sizeRange("-1.5K", "<0..4294967295 (3.99G)>")},
    });
    // A negative size is refused for every unsigned type, the 64-bit one too.
    runSizeTable<unsigned long long>({
        {"-1", sizeRange("-1", ullRange)},
        {"-1K", sizeRange("-1K", ullRange)},
        {"-0.5", sizeRange("-0.5", ullRange)},
        {"-0", sizeRange("-0", ullRange)},
        {"-0.0K", sizeRange("-0.0K", ullRange)},
        {"-", sizeConv("-", "double precision floating point number")},
    });
}

// A product with a fraction that reaches 2^63 or 2^64 has no 64-bit value; it is
// refused instead of wrapping around.
TEST(SizeParse, FractionalProductsAtThe64BitBoundaryAreRefused) {
    // 8191.5P is 2^63 - 2^49 and fits. The range is not symmetric: 8192.0P is one too many, while
    // -8192.0P is exactly the minimum and must be accepted.
    runSizeTable<long long>({
        {"8191.5P", "= 9222809086901354496"},
        {"8192.0P", sizeRange("8192.0P", llRange)},
        {"-8192.0P", "= -9223372036854775808"},
        {"-8192.5P", sizeRange("-8192.5P", llRange)},
    });
    // 1e30 fails on its spelling before its magnitude matters; the same kind of overflow written
    // in plain digits is a range error.
    runSizeTable<unsigned long long>({
        {"16383.5P", "= 18446181123756130304"},
        {"16384.0P", sizeRange("16384.0P", ullRange)},
        {"1e30", sizeConv("1e30")},
        {"1000000000000000000000", sizeRange("1000000000000000000000", ullRange)},
    });
}

// For floating types the lower bound is the smallest positive normal value, not the most negative
// one, so zero and negative sizes are out of range.
TEST(SizeParse, FloatingSizesArePositive) {
    EXPECT_EQ(size::fromString<float>("1K").value, 1024.0f);
    EXPECT_EQ(size::fromString<double>("1.5G").value, 1.5 * 1073741824.0);
    // Only the start of the message is compared, since the amount in P for the largest double runs
    // to hundreds of digits.
    const std::string doubleRange = "<2.22507e-308..1.79769e+308 (";
    for (const char* text : {"0", "-1", "-1K"}) {
        try {
            // FAIL is reached only if the parse did not throw; it also returns from the test, so
            // later texts are not tried.
            size::fromString<double>(text);
            FAIL() << text;
        } catch (const OutOfRangeError& e) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(e.message.rfind("Value \"" + std::string(text) + "\" is out of range " + doubleRange, 0), 0u)
                << e.message;
        }
    }
    // The range text shows every integer digit of the highest limit in P.
    try {
        size::fromString<float>("0");
        FAIL();
    } catch (const OutOfRangeError& e) {
        EXPECT_EQ(e.message, "Value \"0\" is out of range <1.17549e-38..3.40282e+38 (302231436889258784194560.00P)>");
    }
    // Both texts exceed the largest float, about 3.4e38, but the exponent makes the first a
    // conversion error, while the second is a readable number that is out of range.
    EXPECT_THROW(size::fromString<float>("1e39"), ConversionError);
    EXPECT_THROW(size::fromString<float>("400000000000000000000000000000000000000"), OutOfRangeError);
}

TEST(SizeText, DisplayCutsTheAmountToTwoDecimals) {
    struct Shown {
        long long value;
        const char* text;
    };
    // 1048575 is one byte short of 1M and stays at 1023.99K instead of rounding up to 1024.00K.
    // The unit follows the magnitude, and the last row matters because the minimum has no positive
    // counterpart in long long.
    for (const Shown& s :
         std::vector<Shown>{{0, "0"},
                            {1023, "1023"},
                            {1024, "1024 (1.00K)"},
                            {1536, "1536 (1.50K)"},
                            {-1536, "-1536 (-1.50K)"},
                            {2047, "2047 (1.99K)"},
                            {1048575, "1048575 (1023.99K)"},
                            {1048576, "1048576 (1.00M)"},
                            {-1023, "-1023"},
                            {std::numeric_limits<long long>::min(), "-9223372036854775808 (-8192.00P)"}}) {
        EXPECT_EQ(size::format<long long>(s.value), s.text);
    }
    EXPECT_EQ(size::toString(size::object_size_t<unsigned long long>{18446744073709551615ULL}),
              "18446744073709551615 (16384.00P)");
    EXPECT_EQ(size::toString(size::object_size_t<short>{-2048}), "-2048 (-2.00K)");
    EXPECT_EQ(size::toString(size::object_size_t<unsigned char>{255}), "255");
    EXPECT_EQ(size::toString(size::object_size_t<double>{1536.5}), "1536.5 (1.50K)");
    // Floating sizes round where integers are cut: 2047.5 / 1024 is 1.9995 and shows as 2.00K,
    // while the integer 2047 shows as 1.99K.
    EXPECT_EQ(size::toString(size::object_size_t<double>{2047.5}), "2047.5 (2.00K)");
    // A negative floating size gets no amount in parentheses, unlike the negative integers above.
    EXPECT_EQ(size::toString(size::object_size_t<double>{-5000.0}), "-5000");
    // P is the largest unit, so the amount may grow past 1024.
    EXPECT_EQ(size::toString(size::object_size_t<float>{1e20f}), "1e+20 (88817.84P)");
    EXPECT_EQ(cli::ValueTraits<size::object_size_t<int>>::toString({1048576}), "1048576 (1.00M)");
    EXPECT_EQ(cli::ValueTraits<size::object_size_t<int>>::typeName(true), "sizes");
    EXPECT_EQ(size::typeName(false), "size");
}

TEST(SizeText, ServerTextIsThePlainNumber) {
    EXPECT_EQ(size::toServerString(size::object_size_t<short>{-2048}), "-2048");
    EXPECT_EQ(size::toServerString(size::object_size_t<unsigned long long>{18446744073709551615ULL}),
              "18446744073709551615");
    // Nothing typed is rounded away on the way to the server.
    EXPECT_EQ(size::toServerString(size::object_size_t<double>{1536.5}), "1536.5");
    // Seven significant digits, one more than default stream formatting would keep.
    EXPECT_EQ(size::toServerString(size::object_size_t<double>{1536.125}), "1536.125");
    // The float must print as 0.1, not with the extra digits it gains when widened to double.
    EXPECT_EQ(size::toServerString(size::object_size_t<float>{0.1f}), "0.1");
    EXPECT_EQ(cli::ValueTraits<size::object_size_t<double>>::toServerString({2.5}), "2.5");
}

// Rates carry no plain byte count beside the amount, and they are cut like integer sizes: 1048575
// stays below 1 MB/s.
TEST(SizeText, Rates) {
    EXPECT_EQ(size::formatRate(0), "0 bytes/s");
    EXPECT_EQ(size::formatRate(1023), "1023 bytes/s");
    EXPECT_EQ(size::formatRate(1536), "1.50 KB/s");
    EXPECT_EQ(size::formatRate(1048575), "1023.99 KB/s");
    EXPECT_EQ(size::formatRate(5ULL << 20), "5.00 MB/s");
    EXPECT_EQ(size::formatRate(3ULL << 30), "3.00 GB/s");
    EXPECT_EQ(size::formatRate((1ULL << 40) + (1ULL << 39)), "1.50 TB/s");
    EXPECT_EQ(size::formatRate(1ULL << 50), "1.00 PB/s");
}

// coreutils' numfmt, rounding down, picks the same 1024-based unit and shows the
// amount cut to fewer digits: its text must be a prefix of ours.
TEST(SizeText, UnitAgreesWithNumfmt) {
    std::vector<unsigned long long> values = {1024,
                                              1536,
                                              2047,
                                              10240,
                                              1048575,
                                              1048576,
                                              5368709119ULL,
                                              1099511627775ULL,
                                              1099511627776ULL,
                                              1125899906842623ULL,
                                              1125899906842624ULL};
    // Adds values spread over the units K to P. The bound keeps v * 7 + 3 below 2^62, so the step
    // cannot overflow.
    for (unsigned long long v = 1000; v < (1ULL << 59); v = v * 7 + 3) values.push_back(v);
    std::ostringstream command;
    // The C locale fixes the decimal point as a dot, which the prefix comparison below relies on.
    command << "LC_ALL=C numfmt --to=iec --round=down";
    for (const unsigned long long v : values) command << ' ' << v;
    FILE* pipe = popen(command.str().c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    // popen can succeed even when the shell cannot find numfmt; the exit status reveals that.
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string ours = size::format<unsigned long long>(values[i]);
        const std::string theirs = lines[i];
        // Below 1024 there is no parenthesis to take apart; the generated 1000 is such a value.
        if (values[i] < 1024) continue;
        const std::size_t open = ours.find(" (");
        ASSERT_NE(open, std::string::npos) << ours;
        // Drops the two characters of " (" and the closing unit and parenthesis: "1536 (1.50K)"
        // has length 12 and open is 4, so 4 characters from index 6 give "1.50".
        const std::string amount = ours.substr(open + 2, ours.size() - open - 4);
        const char unit = ours[ours.size() - 2];
        EXPECT_EQ(theirs.back(), unit) << values[i] << ": " << ours << " vs " << theirs;
        const std::string theirAmount = theirs.substr(0, theirs.size() - 1);
        // For 1536 numfmt prints 1.5K, and "1.5" begins "1.50".
        EXPECT_EQ(amount.rfind(theirAmount, 0), 0u) << values[i] << ": " << ours << " vs " << theirs;
    }
}

}  // namespace
