// The fuzzer's corpus, replayed by the regular test run: every input the
// fuzzer was seeded with or ever found a fault with must run clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/fuzz_core.h"

#ifndef KIV_FUZZ_CORPUS_DIR
#error "KIV_FUZZ_CORPUS_DIR names the corpus to replay"
#endif

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpus_files()
{
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(KIV_FUZZ_CORPUS_DIR))
        if (e.is_regular_file())
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> slurp(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A finding is only worth keeping if it comes back on every replay.
constexpr int kReplays = 3;

// What a run came to: clean, or the first check that fired. Addresses
// differ from run to run; the operations and the check do not.
std::string outcome(const std::vector<uint8_t> &bytes)
{
    std::string why;
    if (kiv_fuzz::run_one(bytes.data(), bytes.size(), &why))
        return "clean";
    std::string out;
    for (size_t i = 0; i < why.size(); ++i) {
        if (why.compare(i, 2, "0x") == 0) {
            out += "0x?";
            for (i += 2; i < why.size() && std::isxdigit(static_cast<unsigned char>(why[i])); ++i) {
            }
            --i;
        } else {
            out += why[i];
        }
    }
    return out;
}

} // namespace

TEST(FuzzCorpus, EveryInputRunsCleanOnEveryReplay)
{
    const auto files = corpus_files();
    ASSERT_FALSE(files.empty()) << "no corpus at " << KIV_FUZZ_CORPUS_DIR;
    for (const fs::path &p : files) {
        SCOPED_TRACE(p.filename().string());
        const auto bytes = slurp(p);
        const std::string first = outcome(bytes);
        EXPECT_EQ(first, "clean");
        for (int i = 1; i < kReplays; ++i)
            EXPECT_EQ(outcome(bytes), first) << "replay " << i + 1 << " differs";
    }
}

// The harness itself: an empty input and a run of every opcode with no
// operands start and stop the core cleanly.
TEST(FuzzCorpus, DegenerateInputsRunClean)
{
    std::vector<uint8_t> every_op;
    for (int op = 0; op < 16; ++op)
        every_op.push_back(static_cast<uint8_t>(op));
    for (const auto &bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x01}, every_op}) {
        std::string why;
        EXPECT_TRUE(kiv_fuzz::run_one(bytes.data(), bytes.size(), &why)) << why;
    }
}
