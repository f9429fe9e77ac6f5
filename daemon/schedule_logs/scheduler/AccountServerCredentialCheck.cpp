/*
 * Maps the account server's reply to a sign-in onto a verdict, keeping a refusal apart from the
 * lack of a usable answer. The request goes through an injected service, or the account server's
 * own when none is given.
 */
#include "daemon/schedule_logs/scheduler/AccountServerCredentialCheck.h"

#include "daemon/schedule_logs/scheduler/DaemonScheduler.h"
#include "foundation/engine/MVXMLParserController.h"

namespace tarsel {

AccountServerCredentialCheck::AccountServerCredentialCheck(std::shared_ptr<UserDetailsRequestService> request)
    : request_(request ? std::move(request) : accountServerUserDetails()) {}

AccountCredentialCheck::Verdict AccountServerCredentialCheck::confirm(const std::string& account,
                                                                      const std::string& password) {
  // Empty credentials are refused locally, without a request.
  if (account.empty() || password.empty()) return Verdict::Refused;
  const auto reply = request_->postUserDetails({{"username", account}, {"password", password}});
  // A failed request or proxy check arrives here as no reply, so being offline does not count as a
  // wrong password.
  if (!reply || reply->empty()) return Verdict::Unanswered;
  MVXMLParserController parser(*reply);
  (void)parser.parseXML();
  // Guards front() below; a reply that yields no element ends here.
  if (parser.iTemArray().empty()) return Verdict::Unanswered;
  const Value& answer = parser.iTemArray().front();
  if (answer.stringFor("message") == "FAILURE") return Verdict::Refused;
  return Verdict::Confirmed;
}

}  // namespace tarsel
