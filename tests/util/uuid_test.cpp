/*
 * Draws 1000 ids from new_uuid_v4, matches each against the version 4 text form and collects them
 * in a set, where a repeat would leave fewer than 1000.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace qm {
namespace {

TEST(Uuid, IsRandomVersionFourInTheHyphenatedLowerCaseForm) {
    const std::regex form{"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"};
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace qm
