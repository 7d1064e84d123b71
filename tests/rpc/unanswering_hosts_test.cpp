// Machines that stopped answering: which calls fail at once, and when a connection is tried
// again in the background.
#include "platform/rpc/detail/unanswering_hosts.h"

#include <gtest/gtest.h>

namespace korva::rpc::detail {
namespace {

class UnansweringHosts : public ::testing::Test {
  protected:
    void SetUp() override { ForgetUnansweredHosts(); }
    void TearDown() override { ForgetUnansweredHosts(); }
};

TEST_F(UnansweringHosts, AnUnansweredCallFailsItsPortAndAnUnansweredConnectionTheMachine) {
    NoteUnanswered("10.77.0.1", 49153, false, "a call within 10.0 s");
    EXPECT_TRUE(CheckUnanswered("10.77.0.1", 49153).unanswered);
    EXPECT_FALSE(CheckUnanswered("10.77.0.1", 135).unanswered) << "another server of it answers";
    EXPECT_FALSE(CheckUnanswered("10.77.0.2", 49153).unanswered);

    NoteUnanswered("10.77.0.2", 135, true, "a connection within 5.0 s");
    const UnansweredState state = CheckUnanswered("10.77.0.2", 49153);
    EXPECT_TRUE(state.unanswered);
    EXPECT_NE(state.why.find("10.77.0.2 port 135 did not answer a connection within 5.0 s"),
              std::string::npos)
        << state.why;

    // A call answered at the machine lifts both marks of it.
    NoteAnswered("10.77.0.1", 49153);
    EXPECT_FALSE(CheckUnanswered("10.77.0.1", 49153).unanswered);
    NoteAnswered("10.77.0.2", 135);
    EXPECT_FALSE(CheckUnanswered("10.77.0.2", 49153).unanswered);
}

TEST_F(UnansweringHosts, OneBackgroundConnectionAtATimeAndNoneBeforeItsInterval) {
    NoteUnanswered("10.77.0.1", 49153, false, "a call within 10.0 s");
    const UnansweredState first = CheckUnanswered("10.77.0.1", 49153);
    ASSERT_TRUE(first.recheckNow) << "the first failing call starts one at once";
    EXPECT_EQ(first.recheckPort, 49153);
    EXPECT_FALSE(CheckUnanswered("10.77.0.1", 49153).recheckNow) << "one was started just now";

    RecheckEnded(first.recheckMark, first.recheckPort, false);
    const UnansweredState after = CheckUnanswered("10.77.0.1", 49153);
    EXPECT_TRUE(after.unanswered);
    EXPECT_FALSE(after.recheckNow) << "the next waits its interval";

    // Answered while one was under way: the mark goes when it ends, whatever it found.
    ForgetUnansweredHosts();
    NoteUnanswered("10.77.0.1", 49153, false, "a call within 10.0 s");
    const UnansweredState again = CheckUnanswered("10.77.0.1", 49153);
    ASSERT_TRUE(again.recheckNow);
    NoteAnswered("10.77.0.1", 49153);
    EXPECT_FALSE(CheckUnanswered("10.77.0.1", 49153).unanswered);
    RecheckEnded(again.recheckMark, again.recheckPort, false);
    EXPECT_FALSE(CheckUnanswered("10.77.0.1", 49153).unanswered);

    // A background connection that was answered lifts the mark.
    NoteUnanswered("10.77.0.1", 49153, false, "a call within 10.0 s");
    const UnansweredState third = CheckUnanswered("10.77.0.1", 49153);
    ASSERT_TRUE(third.recheckNow);
    RecheckEnded(third.recheckMark, third.recheckPort, true);
    EXPECT_FALSE(CheckUnanswered("10.77.0.1", 49153).unanswered);
}

// A firewall that drops one server's port: the connection to it marked the whole machine, but
// the machine answers on its activation port, so that port works again and the server's port
// alone stays marked.
TEST_F(UnansweringHosts, AMachineThatAnswersOnAnotherPortKeepsOnlyThePortThatDidNot) {
    NoteUnanswered("10.77.0.1", 49153, true, "a connection within 5.0 s");
    const UnansweredState viaActivation = CheckUnanswered("10.77.0.1", 135);
    ASSERT_TRUE(viaActivation.unanswered);
    ASSERT_TRUE(viaActivation.recheckNow);
    EXPECT_EQ(viaActivation.recheckPort, 135) << "tried on the port called now";
    RecheckEnded(viaActivation.recheckMark, viaActivation.recheckPort, true);

    EXPECT_FALSE(CheckUnanswered("10.77.0.1", 135).unanswered);
    const UnansweredState server = CheckUnanswered("10.77.0.1", 49153);
    EXPECT_TRUE(server.unanswered);
    EXPECT_NE(server.why.find("calls to that port fail at once"), std::string::npos) << server.why;
    EXPECT_TRUE(server.recheckNow) << "the port's own check starts with its next call";

    // A background connection answered on the port that did not answer lifts it all.
    RecheckEnded(server.recheckMark, server.recheckPort, true);
    EXPECT_FALSE(CheckUnanswered("10.77.0.1", 49153).unanswered);
}

TEST_F(UnansweringHosts, ThisComputerIsNeverMarked) {
    for (const char* host :
         {"127.0.0.1", "127.1.2.3", "localhost", "::1", "[::1]", "::ffff:127.0.0.1"}) {
        NoteUnanswered(host, 135, true, "a connection within 5.0 s");
        EXPECT_FALSE(CheckUnanswered(host, 135).unanswered) << host;
    }
}

}  // namespace
}  // namespace korva::rpc::detail
