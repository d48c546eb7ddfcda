// The search kernels: each of the AVX2, SSE2 and plain variants, called
// directly on the same inputs, must give the same answer. Only one of them
// runs on a given machine through the dispatching wrappers, so a fault in
// another would otherwise show only on other hardware.
#include "record/text_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vrex {
namespace {

// Lines of every length up to 300 and a few long ones, over an alphabet small
// enough that needles, separators and quotes occur often and near the edges
// of every 16-, 32- and 64-byte block.
std::vector<std::string> sampleLines() {
    std::mt19937 random(29);
    std::vector<std::string> lines;
    for (size_t length = 0; length < 300; ++length)
        lines.emplace_back(length, 'x');
    for (int i = 0; i < 20; ++i)
        lines.emplace_back(4096 + random() % 200, 'x');
    for (auto &line : lines)
        for (auto &c : line)
            c = "xab=\" ,:\t"[random() % 9];
    return lines;
}

#if defined(__x86_64__)

// The reason a variant was not run, or empty when it was.
std::string avx2Missing() { return text::kHaveAvx2 ? "" : "this CPU has no AVX2: the AVX2 kernels were not run"; }

TEST(SearchKernels, SubstringSearchOfEveryVariantAgreesWithTheLibrary) {
    const std::vector<std::string> needles = {"ab", "a=", "ba\"", "=ab=a", "container_id=", std::string(40, 'a')};
    std::mt19937 random(31);
    for (std::string line : sampleLines()) {
        for (const std::string &needle : needles) {
            // Put the needle at a random place, at the end, or nowhere.
            if (line.size() >= needle.size() && random() % 3 != 0) {
                const size_t at =
                    random() % 2 ? line.size() - needle.size() : random() % (line.size() - needle.size() + 1);
                line.replace(at, needle.size(), needle);
            }
            const size_t expected = std::string_view(line).find(needle);
            ASSERT_EQ(text::findNarrow(line.data(), line.size(), needle), expected) << needle << " in " << line;
            if (text::kHaveAvx2) {
                ASSERT_EQ(text::findWide(line.data(), line.size(), needle), expected) << needle << " in " << line;
            }
            ASSERT_EQ(text::findText(line, needle), expected);
        }
    }
    if (!avx2Missing().empty())
        GTEST_SKIP() << avx2Missing();
}

TEST(SearchKernels, FieldEndOfEveryVariantAgreesWithThePlainLoop) {
    for (const std::string &line : sampleLines()) {
        for (size_t start = 0; start <= line.size(); start += 1 + start / 8) {
            size_t plain = start;
            while (plain < line.size() && std::string_view(" \t,:").find(line[plain]) == std::string_view::npos)
                ++plain;
            ASSERT_EQ(text::bareEnd(line, start), plain) << start << " in " << line;
            if (!text::kHaveAvx2)
                continue;
            // The wide kernel stops at the first separator of its whole
            // 32-byte blocks, or at the end of the last whole block.
            const size_t rest = line.size() - start;
            const size_t wide = start + text::bareEndWide(line.data() + start, rest);
            ASSERT_EQ(wide, std::min(plain, start + rest / 32 * 32)) << start << " in " << line;
        }
    }
    if (!avx2Missing().empty())
        GTEST_SKIP() << avx2Missing();
}

TEST(SearchKernels, QuoteIndexOfEveryVariantAgreesWithThePlainOne) {
    for (const std::string &line : sampleLines()) {
        const size_t blocks = line.size() / 64 + 1;
        std::vector<uint64_t> plainQuotes(blocks), plainOdd(blocks);
        text::quoteIndexPlain(line.data(), line.size(), plainQuotes.data(), plainOdd.data());

        // Each kernel covers the whole 64-byte blocks and leaves the rest to
        // the wrapper; the parity it hands back is that of the next block.
        using Kernel = size_t (*)(const char *, size_t, uint64_t *, uint64_t *, uint64_t *);
        std::vector<std::pair<const char *, Kernel>> kernels = {{"SSE2", text::quoteIndexNarrow}};
        if (text::kHaveAvx2)
            kernels.emplace_back("AVX2", text::quoteIndexWide);
        for (const auto &[name, kernel] : kernels) {
            std::vector<uint64_t> quotes(blocks), odd(blocks);
            uint64_t oddAfter = 0;
            const size_t done = kernel(line.data(), line.size(), quotes.data(), odd.data(), &oddAfter);
            ASSERT_EQ(done, line.size() / 64 * 64) << name;
            for (size_t block = 0; block < done / 64; ++block) {
                ASSERT_EQ(quotes[block], plainQuotes[block]) << name << " block " << block << ": " << line;
                ASSERT_EQ(odd[block], plainOdd[block]) << name << " block " << block << ": " << line;
            }
            ASSERT_EQ(oddAfter, plainOdd[done / 64]) << name << ": " << line;
        }

        std::vector<uint64_t> quotes(blocks), odd(blocks);
        text::quoteIndex(line.data(), line.size(), quotes.data(), odd.data());
        ASSERT_EQ(quotes, plainQuotes) << line;
        ASSERT_EQ(odd, plainOdd) << line;
    }
    if (!avx2Missing().empty())
        GTEST_SKIP() << avx2Missing();
}

#else

TEST(SearchKernels, OnlyThePlainVariantsExistHere) { GTEST_SKIP() << "the vector kernels are built for x86-64 only"; }

#endif

}  // namespace
}  // namespace vrex
