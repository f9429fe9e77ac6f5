/*
 * Makes two blocking calls to the maker's web services, one for an account's group names and one
 * for the computer's public address. Both take the same path: an optional proxy check, a request
 * with a time-out and a body limit, a single attempt, then a parse that accepts only a JSON
 * object. The group call also enciphers the password and the user name with fresh random bytes.
 * Its result replaces a set shared behind a mutex, while a failure on the way leaves the earlier
 * set in place.
 */
#include "daemon/remote/MakerWebServices.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "foundation/http/HttpRequest.h"
#include "foundation/http/HttpResponse.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/settings/SecretSettings.h"
#include "foundation/socket/FrameReader.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

namespace {

// The error text is filled only when body is absent; an empty body still counts as a reply and
// goes on to the parser.
struct Reply {
  std::optional<std::string> body;
  std::string error;
};

Reply send(const HttpRequest& request, const ProxySettings& proxy) {
  URLConnection connection;
  connection.setShouldRetry(false);
  connection.setProxySettings(proxy);
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  Reply reply;
  reply.body = connection.sendSynchronousRequest(request, &response, &error);
  if (!reply.body)
    reply.error = error ? error->description + " (" + std::to_string(error->code) + ")" : std::string("no reply");
  return reply;
}

std::optional<Value> jsonObject(const std::string& body) {
  // Nesting is measured on the raw text first, so a reply nested too deeply is turned away
  // unparsed.
  if (FrameReader::nestsDeeperThan(body)) return std::nullopt;
  auto v = Value::fromJson(body);
  if (!v || !v.value().isDictionary()) return std::nullopt;
  return std::move(v.value());
}

}  // namespace

bool MakerWebServices::proxyAccepted(const char* what) const {
  // Both services are needed for a check. With either one absent the request goes ahead, still
  // using the proxy settings if that service is there.
  if (!services_.proxy || !services_.proxyCheck) return true;
  const ProxySettings proxy = services_.proxy->proxySettings();
  // The check runs only for settings that have a route; a direct connection is accepted without
  // it.
  if (!proxy.hasRoute() || services_.proxyCheck->proxyCheck(proxy)) return true;
  remoteTrace(std::string("Proxy Failure:") + what);
  return false;
}

std::optional<std::vector<std::uint8_t>> MakerWebServices::randomDataOfLength(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for. If 10 of 16 arrive, the next call asks for 6
  // at offset 10. A length of 0 gives an empty vector without a call.
  while (filled < length) {
    const ssize_t n = ::getrandom(bytes.data() + filled, length - filled, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered a byte, so the same request is repeated
      // instead of failing.
      if (errno == EINTR) continue;
      remoteTrace("Unable to generate random bytes: " + std::to_string(errno));
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::optional<std::string> MakerWebServices::encryptURLComponent(const std::string& text) {
  auto head = randomDataOfLength(16);
  auto ivBytes = randomDataOfLength(16);
  if (!head || !ivBytes) return std::nullopt;
  // The random first block carries no part of the text, so the receiver needs
  // no vector: any vector gives the same text after the first block.
  std::vector<std::uint8_t> plain = *head;
  // A 40-byte text makes 56 bytes with the random block, which padding brings to 64 bytes of
  // cipher and Base64 to 88 characters.
  plain.insert(plain.end(), text.begin(), text.end());
  const std::string key = SecretSettings::value(kParameterKeyName, kDefaultParameterKey);
  const std::string iv(ivBytes->begin(), ivBytes->end());
  auto cipher = MVUtility::AES128Operation(0, plain, key, iv);
  if (!cipher) return std::nullopt;
  const std::string flat =
      MVUtility::getBase64EncodedStringFromString(std::string_view(reinterpret_cast<const char*>(cipher->data()), cipher->size()));
  std::string lines;
  // The break goes before each line but the first, so the result has no trailing CR LF: 88
  // characters become lines of 64 and 24.
  for (std::size_t at = 0; at < flat.size(); at += 64) {
    if (at) lines += "\r\n";
    lines += flat.substr(at, 64);
  }
  return lines;
}

bool MakerWebServices::getGroupNameForUser(const std::string& user, const std::string& scrambledPassword,
                                           const std::string& profile) {
  if (!proxyAccepted("get group name failed")) return false;
  remoteTrace("Get group name for User: " + user + " Profile: " + profile);
  // A failing cipher leaves that value empty; the service's answer decides.
  const std::string pwd = encryptURLComponent(MervoExtension::decryptedString(scrambledPassword)).value_or("");
  const std::string auth = encryptURLComponent(user).value_or("");
  HttpRequest request = makeWebServiceRequest(WebServiceConfig::current().webServiceURL(kGroupsPath),
                                              {{"uname", user}, {"pwd", pwd}, {"auth", auth}}, "POST", kTimeoutSeconds);
  request.maxBodyBytes = kMaxReplyBytes;
  const Reply reply = send(request, services_.proxy ? services_.proxy->proxySettings() : ProxySettings{});
  if (!reply.body) {
    remoteTrace("Get group name failed for User: " + user + " error: " + reply.error);
    return false;
  }
  const auto json = jsonObject(*reply.body);
  if (!json) {
    remoteTrace("Get group name: the reply is not a JSON object for User: " + user);
    return false;
  }
  const Value* groups = json->get("grps");
  if (!groups || !groups->isString()) return false;
  std::set<std::string> names;
  const std::string& text = groups->string();
  std::size_t at = 0;
  // The piece after the last comma ends the loop. "a,b,a" gives the set {a, b}, as duplicates
  // collapse; an empty text gives a set holding one empty name.
  while (true) {
    const std::size_t comma = text.find(',', at);
    names.insert(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // Locked only for the swap, after the request and the split, so groupNames() does not wait on
  // the network.
  MutexLock lock(mu_);
  groupNames_ = std::move(names);
  return true;
}

std::set<std::string> MakerWebServices::groupNames() const {
  // The caller gets a copy made under the lock, which a later replacement does not change.
  MutexLock lock(mu_);
  return groupNames_;
}

std::string MakerWebServices::getRemotePublicIPAddress() const {
  if (!proxyAccepted("get public address failed")) return "";
  HttpRequest request =
      makeWebServiceRequest(WebServiceConfig::current().webServiceURL(kPublicAddressPath), {}, "GET", kTimeoutSeconds);
  request.maxBodyBytes = kMaxReplyBytes;
  const Reply reply = send(request, services_.proxy ? services_.proxy->proxySettings() : ProxySettings{});
  if (!reply.body) {
    remoteTrace("Error in gettting pulic IP with  error  :" + reply.error);
    return "";
  }
  const auto json = jsonObject(*reply.body);
  // ip points into json, so json has to stay alive until the text is copied out below.
  const Value* ip = json ? json->get("remoteIp") : nullptr;
  return ip && ip->isString() ? ip->string() : std::string();
}

}  // namespace tarsel::remote
