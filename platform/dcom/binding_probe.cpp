// Trying each binding an exporter gives, for tools that tell which of a machine's addresses
// answer (opc check).
#include "platform/com/remote_results.h"
#include "platform/dcom/detail/wire.h"
#include "platform/dcom/proxy.h"
#include "platform/text/text.h"

namespace korva::dcom {

// Answers one entry per string binding, in the bindings' order, including bindings that cannot be
// tried; the security bindings are not used. Each TCP binding is probed in turn with its own
// `timeout`, so the whole call can last up to that times the number of TCP bindings.
std::vector<BindingAnswer> ProbeBindings(const DualStringArray& bindings,
                                         std::chrono::milliseconds timeout) {
    std::vector<BindingAnswer> answers;
    for (const StringBinding& binding : bindings.strings) {
        BindingAnswer answer;
        answer.binding = Utf16ToUtf8(binding.networkAddress);
        // A binding without a port is probed on 135. A binding that is not TCP, or has a malformed
        // port, is answered as unavailable without being tried, and its `took` is never set.
        if (!detail::ParseBinding(binding, 135, &answer.host, &answer.port)) {
            answer.result = RPC_S_SERVER_UNAVAILABLE_HR;
            answer.why = "not a TCP binding with a valid port";
        } else {
            // Cleared before the probe so that a failure note read afterwards belongs to this
            // probe and not to an earlier call on the thread.
            ClearFailureNote();
            const auto start = std::chrono::steady_clock::now();
            answer.result = rpc::ProbeTcp(answer.host, answer.port, timeout);
            answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            if (FAILED(answer.result))
                LastFailureNote(&answer.why);
        }
        answers.push_back(std::move(answer));
    }
    return answers;
}

}  // namespace korva::dcom
