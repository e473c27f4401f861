// SPDX-License-Identifier: BSD-3-Clause
// Feeds every saved input of one fuzz target (its regressions, then its
// seeds) to the target's own function, one test per file: the inputs that
// once crashed or tripped a property must pass, in every build.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

std::vector<std::string> savedInputs()
{
    std::vector<std::string> out;
    for (const char *dir : {NT_FUZZ_REGRESSIONS, NT_FUZZ_SEEDS}) {
        DIR *d = opendir(dir);
        if (!d)
            continue;
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(std::string(dir) + "/" + e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        out.insert(out.end(), names.begin(), names.end());
    }
    return out;
}

std::string testName(const ::testing::TestParamInfo<std::string> &info)
{
    std::string path = info.param;
    std::string kind = path.find("/regressions/") != std::string::npos ? "regression_" : "seed_";
    std::string name = kind + path.substr(path.rfind('/') + 1);
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, Passes)
{
    std::ifstream f(GetParam(), std::ios::binary);
    ASSERT_TRUE(f) << GetParam();
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string data = ss.str();
    // A crash or a failed property aborts: the test then fails with the
    // property's message on stderr.
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Saved, Replay, ::testing::ValuesIn(savedInputs()), testName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Replay);

} // namespace
