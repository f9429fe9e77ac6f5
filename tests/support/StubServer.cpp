/*
 * Runs the Python stub server as a child process and talks to it over HTTP. The constructor builds
 * the command line, spawns the script and waits for one line of JSON on its output, which names
 * the ports; an object that exists therefore has a server that has reported them. Tests send their
 * traffic to url() or through config(), while scripting, reset and the recorded requests go
 * through control() on a separate plain HTTP port. The free functions at the end take recorded
 * bodies apart.
 */
#include "tests/support/StubServer.h"

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/support/EndChild.h"
#include "tests/support/TempRoot.h"

extern char** environ;

namespace tarsel::test {

namespace {

size_t collect(char* data, size_t size, size_t count, void* user) {
  // libcurl may deliver a reply in several pieces, so each is appended; returning less than the
  // full size would make the transfer fail.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Reads one line from fd within `seconds`; throws on time-out or end of file.
std::string readLine(int fd, int seconds) {
  std::string line;
  char c;
  // One deadline covers the whole line, so a server that trickles out bytes cannot extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("stub server did not report its ports");
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, and the check of the time left decides
    // whether to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("stub server ended before reporting its ports");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

std::string stubServerScript() { return sourceDir() + "/tools/stub-server/stub_server.py"; }

std::string pythonInterpreter() {
  // The system's interpreter starts fastest; fall back to the one on PATH.
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

StubServer::StubServer(const std::string& workFolder, Options options) {
  std::filesystem::create_directories(workFolder);
  // -B keeps Python from writing bytecode files next to the sources it imports.
  std::vector<std::string> args = {pythonInterpreter(), "-B", stubServerScript(), "--cert", options.chainFile,
                                   "--key", options.keyFile};
  if (!options.clientCaFile.empty()) {
    args.push_back("--client-ca");
    args.push_back(options.clientCaFile);
  }
  if (!options.webdavRoot.empty()) {
    args.push_back("--webdav-root");
    args.push_back(options.webdavRoot);
  }
  if (options.proxyUser) {
    const std::string authFile = workFolder + "/proxy-auth";
    // The file holds "user:password", and just its path goes on the command line. Without a
    // password the line ends after the colon.
    std::ofstream(authFile, std::ios::trunc) << *options.proxyUser << ":" << options.proxyPassword.value_or("");
    std::filesystem::permissions(authFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    args.push_back("--proxy-auth-file");
    args.push_back(authFile);
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must be complete by now: a later push_back
  // could move them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid = -1;
  // The variant that searches PATH is needed because pythonInterpreter() may give the bare name
  // "python3". Success means only that the interpreter started; a script that fails shows up in
  // readLine() as an early end.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end has to go, or the pipe would stay open after the server died and
  // readLine() would wait out its 20 seconds.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the stub server");
  }
  pid_ = pid;
  watchChild(pid_);
  std::string line;
  // A time-out and an early end both land in the handler, which closes the pipe and ends the child
  // before passing the error on.
  try {
    line = readLine(out[0], 20);
  } catch (...) {
    close(out[0]);
    killChild(pid_);
    throw;
  }
  close(out[0]);
  Result<Value> ports = Value::fromJson(line);
  if (!ports) {
    // The destructor does not run for a constructor that throws.
    killChild(pid_);
    throw std::runtime_error("stub server printed: " + line);
  }
  port_ = static_cast<int>(ports->integerFor("port"));
  controlPort_ = static_cast<int>(ports->integerFor("control_port"));
  proxyPort_ = static_cast<int>(ports->integerFor("proxy_port"));
}

StubServer::~StubServer() { endChild(pid_, "stub server"); }

std::string StubServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Any method other than "POST" is sent as a GET and its body is ignored. Only a failed transfer
// throws: a reply with an HTTP error status comes back like any other.
std::string StubServer::control(const std::string& method, const std::string& path, const std::string& body) const {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::string reply;
  const std::string address = "http://127.0.0.1:" + std::to_string(controlPort_) + path;
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  // An empty proxy string makes libcurl ignore proxy variables in the environment, so that the
  // request goes straight to the loopback port.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (method == "POST") {
    // libcurl keeps the pointer without copying the text, so body must live until the transfer
    // ends; the explicit size lets it hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) throw std::runtime_error(std::string("stub control: ") + curl_easy_strerror(code));
  return reply;
}

Value StubServer::requests() const {
  Result<Value> v = Value::fromJson(control("GET", "/requests", ""));
  if (!v) throw std::runtime_error("stub control: bad reply");
  // A reply without a "requests" member counts as an empty record, not as an error.
  return v->get("requests") ? *v->get("requests") : Value::makeArray();
}

std::vector<Value> StubServer::requestsTo(const std::string& path) const {
  std::vector<Value> out;
  // Held in a local so that the array the loop walks outlives the call that fetched it. Paths must
  // match exactly, including any query text the server records in them.
  const Value all = requests();
  for (const Value& r : all.array())
    if (r.stringFor("path") == path) out.push_back(r);
  return out;
}

Value StubServer::proxyRequests() const {
  Result<Value> v = Value::fromJson(control("GET", "/proxy-requests", ""));
  if (!v) throw std::runtime_error("stub control: bad reply");
  return v->get("requests") ? *v->get("requests") : Value::makeArray();
}

void StubServer::script(const std::string& method, const std::string& path, const Value& replies) const {
  Value order = Value::makeDictionary({{"method", method}, {"path", path}, {"responses", replies}});
  control("POST", "/script", order.toJson());
}

void StubServer::scriptPrefix(const std::string& method, const std::string& prefix, const Value& replies) const {
  // Same order as script() sends, with "prefix" set to true so that the path is taken as a
  // beginning.
  Value order = Value::makeDictionary(
      {{"method", method}, {"path", prefix}, {"prefix", true}, {"responses", replies}});
  control("POST", "/script", order.toJson());
}

void StubServer::reset() const { control("POST", "/reset", "{}"); }

WebServiceConfig StubServer::config(const std::string& caFile, const std::string& pinnedRootFile,
                                    const std::string& whitelistFile) const {
  WebServiceConfig c;
  c.webServiceHost = c.pingHost = c.webSiteHost = "127.0.0.1";
  // This is the HTTPS port, the one url() uses, not the control port.
  c.webServicePort = c.pingPort = c.webSitePort = port_;
  c.caFile = caFile;
  c.pinnedRootFile = pinnedRootFile;
  c.whitelistedProxyFile = whitelistFile;
  return c;
}

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign, so a cut-off escape at the end, such as "%4",
    // is copied as it stands. In "a%20b", "20" is read as hexadecimal 32, a space, and the index
    // skips both digits. A plus sign stays a plus sign.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> recordedBodyFields(std::string body) {
  const auto decoded = percentDecoded;
  std::map<std::string, std::string> fields;
  if (!body.empty() && body[0] == '?') body.erase(0, 1);
  std::size_t at = 0;
  // For "?a=1&b=2" the question mark is gone and the size is 7: the first part ends at 3, the next
  // starts at 4 and ends at 7, and 8 stops the loop. An empty body makes one pass and yields no
  // field.
  while (at <= body.size()) {
    std::size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    const std::string part = body.substr(at, end - at);
    at = end + 1;
    // Splits at the first equals sign, so a value may contain more of them. Parts without one are
    // dropped.
    const auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = part.substr(0, eq);
    // Names are not decoded, and a repeated name keeps its last value.
    fields[name] = name == "content" ? part.substr(eq + 1) : decoded(part.substr(eq + 1));
  }
  return fields;
}

}  // namespace tarsel::test
