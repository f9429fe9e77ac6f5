#pragma once
// EngineSizeCheck: the one size check of an rsync-module engine list against
// the account's free quota, shared by the interactive rsync-protocol manager
// and the daemon's own runner of the scheduled job. The engine measures the
// list in a size run ("-j" for engine one, "-J" for engine two): it writes
// into its working folder the entries that need a transfer, the entries
// already there and the bytes to send, under its own names
// ("ApplicationFilePathInteractiveBackup{List,IncList,Size}{A,B}.txt"). A
// caller whose files have other names gets them moved there after the run.
// When the size does not fit, the source list is cut to what the quota still
// allows.
//
// The size run is an argument vector (never a shell text); the password is
// only in the child's environment (RSYNC_PASSWORD); the child runs with the
// rights the caller names and dies with the daemon.
//
// Threads: the caller's; measure() blocks it until the size run has ended.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Environment.h"

namespace tarsel {

class Accounts;
class Spawner;

class EngineSizeCheck {
 public:
  // The files of one engine's list.
  struct Files {
    std::string source;         // the engine's source list: the paths it will transfer
    std::string requestList;    // written by the size run: the paths that need a transfer
    std::string incrementList;  // written by the size run: the paths kept whatever their size
    std::string sizeFile;       // written by the size run: the bytes to send, as decimal text
  };
  // How the size run reaches the account's module.
  struct Run {
    std::string executable;
    bool engineOne = true;  // "-j"; false: "-J"
    std::string port;       // value of "--port="
    std::string account;    // the module's user
    std::string host;       // "localhost" through the tunnel, else the account's server
    std::string destination;  // folder in the module ("/" for its top)
    std::string password;     // RSYNC_PASSWORD of the child only
    Environment environment;  // the child's other variables
    std::optional<ChildCredentials> runAs;  // none: the daemon's own rights
    std::string workingDirectory;  // where the engine writes its three files
  };
  enum class Verdict {
    Fits,     // the rounded free quota is above the size: the list stays whole
    AtLimit,  // the rounded free quota equals the size: the list stays whole
    Trimmed,  // the size is above the rounded free quota: the list was cut
  };
  struct Outcome {
    Verdict verdict = Verdict::Fits;
    double sizeMiB = 0;       // what the size run measured
    double available = 0;     // the free quota left (MiB); below 0 when AtLimit met less than it
    std::size_t dropped = 0;  // request entries left out by the cut
  };

  // `trace`: one line per step worth a trace; none: not traced.
  explicit EngineSizeCheck(Spawner& spawner, std::function<void(const std::string&)> trace = {});

  // The size run's arguments (after the executable): options, the source
  // list, "/" and the module destination.
  static std::vector<std::string> arguments(const Run& run, const std::string& sourceList);

  // The three size files are made empty (mode 0600); when the source list
  // exists the size run is made and waited for, and the engine's files are
  // taken to the caller's names. False when no size run was made.
  bool measure(const Run& run, const Files& files) const;
  // The size file's bytes in MiB; 0 when it is missing, empty or "0".
  static double measuredMiB(const Files& files);
  // How `sizeMiB` compares with `available` rounded to a whole number
  // (halves away from zero).
  static Verdict verdict(double sizeMiB, double available);
  // Cuts the source list to `available` MiB (every increment entry, then
  // each request entry, a "/" put in front, while its whole MiB still fit),
  // writes it atomically (0600) over the source list and lowers `available`
  // to what is left; answers the request entries left out.
  std::size_t trim(const Files& files, double& available) const;
  // verdict(), then: Fits and AtLimit lower the free quota by the size and
  // leave the list whole; Trimmed cuts it (trim()).
  Outcome fitToQuota(const Files& files, double sizeMiB, double available) const;

  // The rights a profile's engines run with: the daemon's own when it is not
  // root or for root's own profile, else the profile's local user; none
  // (traced) when that user is unknown, so that nothing runs as root for it.
  static std::optional<std::optional<ChildCredentials>> profileRights(const Accounts* accounts,
                                                                      const std::string& profile,
                                                                      const std::function<void(const std::string&)>& trace);

 private:
  void trace(const std::string& line) const;

  Spawner& spawner_;
  std::function<void(const std::string&)> trace_;
};

}  // namespace tarsel
