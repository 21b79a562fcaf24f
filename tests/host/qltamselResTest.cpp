// The message-id classes: every class in the list has the identifier the
// module's callers match on and a message a person can act on, and raising one
// through kvErrMsgId delivers exactly those two strings.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kvHostError.hpp"
#include "qltamsel_res.hpp"

namespace {

struct MsgCase {
    std::string name;
    std::function<void()> raise;
    std::function<std::pair<std::string, std::string>()> read;
};

std::vector<MsgCase> allClasses() {
    std::vector<MsgCase> cases;
#define KV_MSG_CASE(Name)                                                                       \
    cases.push_back({#Name, [] { kvErrMsgId(tamsel::KDTreeSearcher::orvik::Name()); }, [] {       \
                         const tamsel::KDTreeSearcher::orvik::Name id;                            \
                         return std::make_pair(std::string(id.identifier()), std::string(id.message())); \
                     }});
    KV_KDTREESEARCHER_MSGIDS(KV_MSG_CASE)
#undef KV_MSG_CASE
    return cases;
}

TEST(MessageIds, IdentifierIsNamespacePathAndClassName) {
    const std::vector<MsgCase> cases = allClasses();
    std::set<std::string> messages;
    for (const MsgCase& c : cases) {
        const auto [identifier, message] = c.read();
        EXPECT_EQ(identifier, "tamsel:KDTreeSearcher:orvik:" + c.name);
        EXPECT_GT(message.size(), 15u) << c.name;
        EXPECT_EQ(message.back(), '.') << c.name << ": a sentence";
        EXPECT_TRUE(messages.insert(message).second) << c.name << " shares its message with another class";
    }
}

TEST(MessageIds, KvErrMsgIdThrowsIdentifierAndMessage) {
    for (const MsgCase& c : allClasses()) {
        const auto [identifier, message] = c.read();
        try {
            c.raise();
            ADD_FAILURE() << c.name << " did not throw";
        } catch (const kv::HostError& e) {
            EXPECT_EQ(e.identifier(), identifier);
            EXPECT_STREQ(e.what(), message.c_str());
        }
    }
}

TEST(MessageIds, MessagesNameTheInput) {
    // Spot checks where a wrong input number would send a user to the wrong argument.
    const tamsel::KDTreeSearcher::orvik::BadNumNN numNN;
    EXPECT_NE(std::strstr(numNN.message(), "NumNN"), nullptr);
    const tamsel::KDTreeSearcher::orvik::BadChildrenType leaf;
    EXPECT_NE(std::strstr(leaf.message(), "LeafNode"), nullptr) << "BadChildrenType is about LeafNode";
    const tamsel::KDTreeSearcher::orvik::BadNumberOfInputs inputs;
    EXPECT_NE(std::strstr(inputs.message(), "16"), nullptr);
}

}  // namespace
