// Every engine command line these flows build, written out in full: each
// kind of the two-engine and direct runners in the order of an engine's
// first batch and of its later batches, the version restores, the size run
// of an rsync-protocol backup, the restore searches and the core pipeline's
// lines. One set of account facts for all, so that a line that changes by
// one element shows here as one changed element.

#include <gtest/gtest.h>

#include <utility>
#include <string>
#include <vector>

#include "daemon/database/search/CommandSearchRun.h"
#include "daemon/two_engine/shared_flows/EngineSizeCheck.h"
#include "daemon/two_engine/shared_flows/TwoEngineCommandLine.h"
#include "daemon/two_engine/controllers/VersionRestoreCommandLine.h"

namespace tarsel {
namespace {

namespace tcl = two_engine_command_line;
using Args = std::vector<std::string>;
using K = tcl::Kind;

// Joins the elements with a comma and a space and quotes each one, so that {"-v", "-t"} comes out
// just as it would stand in an expected row and can be pasted there. An empty list gives {}.
// Elements are copied unescaped, which suits these tables because none of their expected elements
// holds a quote or a backslash.
std::string literal(const Args& args) {
  std::string out = "{";
  // The parentheses matter: ?: binds looser than +, so without them each element after the first
  // would add just its separator and opening quote and lose its text.
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? ", \"" : "\"") + args[i] + "\"";
  return out + "}";
}

// Fills every field whatever the kind, also those that the kind has no use for. An option that is
// absent from an expected row is therefore one the builder left out for that kind, not one that
// lacked a value. Only the kind, the batch flag and the dedup flag vary from row to row.
tcl::Facts facts(K kind, bool later) {
  tcl::Facts f;
  f.kind = kind;
  f.laterBatch = later;
  // One path for every kind, the rsync-protocol ones included. The first element of a row shows
  // that the builder passes this field through; it says nothing about which engine a caller would
  // pick for the kind.
  f.executable = "/opt/tarsel/bin/kovra-dedup";
  // Comes back as --files-from=/w/SourceB in every row of the kinds table.
  f.engineListFile = "/w/SourceB";
  // Takes the folder without a closing slash and the run number: "/w" and 3 give /w/OutData_3.txt,
  // as the --o= elements show. The rsync-protocol rows carry no --o=, although the field is set
  // for them too.
  f.outputFile = tcl::outputFileFor("/w", 3);
  // The same file is handed over under two option names: --e= in most rows, --errlog-from= in
  // those of RunnerRsyncBackup and RunnerRsyncRestore.
  f.errorFile = tcl::errorFileFor("/w", 3);
  // Shows up as --bw-file= in the backup rows of the kinds that write XML output. The restore rows
  // have no throttle option, and the rsync-protocol backups take the number in bandwidthLimit
  // instead.
  f.throttleFile = "/w/MVThrottle";
  // Becomes --chk-cancel=. Three rows go without it: both batches of RunnerRsyncBackup and the
  // first batch of RunnerLocalDedupBackup.
  f.cancelFile = "/w/intCancel";
  // Written with its closing slash, because the value goes into --temp= unchanged; the folder
  // given to outputFileFor above has none.
  f.temporaryFolder = "/w/";
  // A whole option, not a bare address: the builder inserts it as one element. It is missing from
  // the rsync-protocol rows, from OnlineDedupRestore and from the two runner drive backups, so
  // setting it does not mean that a kind uses it.
  f.proxyArgument = "--proxy=http://p.example:3128";
  // The key file and the password file appear together or not at all. The rsync-protocol kinds,
  // RunnerOnlineBackup and RunnerOnlineDedupBackup have neither in their rows, though both fields
  // are filled here.
  f.privateKeyFile = "/k/key";
  f.passwordFile = "/k/pwd";
  // This flag and the next keep one value through the whole table, so its rows pin nothing about
  // the lines built when either is false.
  f.isDefaultKey = true;
  f.checkSumsValid = true;
  // The full option text, used as it stands. EngineSizeCheck::Run, further down, takes the bare
  // number and adds the option name itself.
  f.portOption = "--port=8443";
  // Reaches just the rsync-protocol backups, as --bwlimit=512. In RsyncBackup its place depends on
  // the batch: before --relative in the first, after it in the later one.
  f.bandwidthLimit = 512;
  // The capital letter is there on purpose for the table: it makes visible which lines lower-case
  // the account. RsyncBackup, RsyncRestore, RunnerRsyncRestore and the first batch of
  // RunnerRsyncBackup keep it as given; the remaining rows have it in lower case, the later batch
  // of RunnerRsyncBackup among them.
  f.userName = "Anna";
  f.server = "srv.example";
  // Keeps the account type in step with the kind, so that no row is built from facts that
  // contradict each other. A new dedup kind has to be added to this condition as well as to the
  // list of kinds in the test.
  f.dedupAccount = kind == K::OnlineDedupBackup || kind == K::OnlineDedupRestore ||
                   kind == K::RunnerOnlineDedupBackup || kind == K::RunnerLocalDedupBackup;
  // Begins with a slash, and the kinds join it differently: home/Mac1 for OnlineBackup,
  // mervo//Mac1/ for RunnerOnlineBackup, and --portable-dest=/Mac1/ with an added slash for the
  // drive kinds. LocalRestore puts it before the restore base, giving home/Mac1/Users/anna/Docs.
  // The online dedup backups leave it out of the destination and name the computer by options.
  f.destinationFolder = "/Mac1";
  // The lone "/" that stands just before the destination in every backup row. The restore rows do
  // not contain it; there the remote side is the source.
  f.sourceFolder = "/";
  // Adds --seekid after the destination, and only for OnlineDedupBackup and
  // RunnerOnlineDedupBackup. RunnerLocalDedupBackup has no such element even though its dedup flag
  // is set as well.
  f.seekId = true;
  f.nickName = "Mac1";
  // Seen in the online dedup rows, for backup and restore alike. Of the other two naming facts,
  // nickName goes with the backups and onlineNickName with the restore.
  f.deviceId = "D7";
  // The leading slash makes the doubled one in home//Users/anna/Docs. The rsync-protocol restores
  // join it with a single slash and close it with another: mervo/Users/anna/Docs/.
  f.restoreBase = "/Users/anna/Docs";
  // The last element of every restore row. OnlineDedupRestore extends it with onlineNickName and a
  // closing slash, which gives "/home/anna/Restored/Old Mac/".
  f.restoreTarget = "/home/anna/Restored";
  // Contains a space to show that the path stays one element and gets no quoting.
  f.onlineNickName = "Old Mac";
  f.engine = 2;
  // The rsync-protocol rows have no --encode although this is true for them; all the other rows of
  // the table do.
  f.encode = true;
  f.multipleMac = true;
  return f;
}

// One command line as built now, under the label that its expected row must bear. The label is
// compared too, so it has to be spelled alike on both sides.
struct Line {
  std::string name;
  Args actual;
};
using Expected = std::vector<std::pair<std::string, Args>>;

// Each line against its expected one, in order; a line that differs is shown
// in full as it is built now.
void expectLines(const std::vector<Line>& lines, const Expected& expected) {
  // Must come first and must stop: the loop indexes both lists by the size of one, so a missing
  // expected row would be read past the end. An ASSERT leaves just this function, not the calling
  // test, and for that it needs the void return type. The tests here call it as their last
  // statement, so nothing runs on after a mismatch.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A differing label means that the rows are out of step, for example after two were swapped,
    // and not that a command line changed. Both checks let the loop go on, so one run shows every
    // row that differs.
    EXPECT_EQ(lines[i].name, expected[i].first);
    // The text after << is built only when the comparison fails, so matching rows never call
    // literal.
    EXPECT_EQ(lines[i].actual, expected[i].second) << lines[i].name << "\n  now: " << literal(lines[i].actual);
  }
}

// Builds 15 kinds in two batch orders, 30 lines in all. Option order is part of what is pinned:
// the comparison is element by element, so moving an option fails the row even if the set of
// options stays the same.
TEST(EngineArgvTable, TwoEngineAndDirectRunnerKindsInBothOrders) {
  // The order here sets the order of the expected rows, and the text becomes the first part of
  // each label. A new kind needs an entry here and two rows, first and then later, at the same
  // position in kKinds; without them the size check fails before any line is compared.
  const std::vector<std::pair<K, const char*>> kinds = {
      {K::OnlineBackup, "OnlineBackup"},
      {K::OnlineDedupBackup, "OnlineDedupBackup"},
      {K::LocalBackup, "LocalBackup"},
      {K::OnlineRestore, "OnlineRestore"},
      {K::OnlineDedupRestore, "OnlineDedupRestore"},
      {K::LocalRestore, "LocalRestore"},
      {K::RsyncBackup, "RsyncBackup"},
      {K::RsyncRestore, "RsyncRestore"},
      {K::RunnerRsyncBackup, "RunnerRsyncBackup"},
      {K::RunnerRsyncRestore, "RunnerRsyncRestore"},
      {K::RunnerOnlineBackup, "RunnerOnlineBackup"},
      {K::RunnerOnlineDedupBackup, "RunnerOnlineDedupBackup"},
      {K::RunnerLocalBackup, "RunnerLocalBackup"},
      {K::RunnerLocalDedupBackup, "RunnerLocalDedupBackup"},
      {K::RunnerRestore, "RunnerRestore"},
  };
  std::vector<Line> lines;
  // The first batch comes before the later one, so the kind at index k fills rows 2k and 2k + 1:
  // LocalBackup, at index 2, gives rows 4 and 5 counted from 0.
  for (const auto& [kind, name] : kinds)
    for (bool later : {false, true})
      lines.push_back({std::string(name) + (later ? ", later" : ", first"), tcl::arguments(facts(kind, later))});
  // Eight kinds have the same line in both batches. OnlineBackup, OnlineDedupBackup, OnlineRestore
  // and RsyncBackup differ in order alone. Three differ in content: the later LocalBackup gains
  // --timeout=900; the later RunnerRsyncBackup lower-cases the account and closes the destination
  // with a slash; RunnerLocalDedupBackup has --def-local=1 twice and no --chk-cancel in its first
  // batch, once and with --chk-cancel in its later one. Keep both rows of a pair even where they
  // are equal, since either can change alone.
  const Expected kKinds = {
      {"OnlineBackup, first",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--bw-file=/w/MVThrottle",
        "--proxy=http://p.example:3128", "--relative", "--add-progress", "--xml-output", "--encode",
        "--timeout=900", "--temp=/w/", "--port=8443", "--pvt-key=/k/key", "--password-file=/k/pwd",
        "--chk-cancel=/w/intCancel", "--files-from=/w/SourceB", "/", "anna@srv.example::home/Mac1"}},
      {"OnlineBackup, later",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--relative",
        "--add-progress", "--xml-output", "--encode", "--timeout=900", "--port=8443", "--bw-file=/w/MVThrottle",
        "--proxy=http://p.example:3128", "--pvt-key=/k/key", "--password-file=/k/pwd", "--chk-cancel=/w/intCancel",
        "--temp=/w/", "--files-from=/w/SourceB", "/", "anna@srv.example::home/Mac1"}},
      {"OnlineDedupBackup, first",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--bw-file=/w/MVThrottle",
        "--proxy=http://p.example:3128", "--relative", "--add-progress", "--xml-output", "--encode",
        "--timeout=900", "--temp=/w/", "--port=8443", "--pvt-key=/k/key", "--password-file=/k/pwd",
        "--chk-cancel=/w/intCancel", "--files-from=/w/SourceB", "/", "anna@srv.example::home", "--seekid",
        "--nick-name=Mac1", "--device-id=D7"}},
      {"OnlineDedupBackup, later",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--relative",
        "--add-progress", "--xml-output", "--encode", "--timeout=900", "--port=8443", "--bw-file=/w/MVThrottle",
        "--proxy=http://p.example:3128", "--pvt-key=/k/key", "--password-file=/k/pwd", "--chk-cancel=/w/intCancel",
        "--temp=/w/", "--files-from=/w/SourceB", "/", "anna@srv.example::home", "--seekid", "--nick-name=Mac1",
        "--device-id=D7"}},
      {"LocalBackup, first",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--bw-file=/w/MVThrottle",
        "--proxy=http://p.example:3128", "--def-local=1", "--relative", "--no-versions", "--encode", "--enc-opt",
        "--add-progress", "--xml-output", "--portable", "--portable-dest=/Mac1/", "--temp=/w/", "--port=8443",
        "--pvt-key=/k/key", "--password-file=/k/pwd", "--chk-cancel=/w/intCancel", "--files-from=/w/SourceB", "/",
        "anna@srv.example::home/Mac1"}},
      {"LocalBackup, later",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--def-local=1",
        "--encode", "--relative", "--no-versions", "--portable", "--enc-opt", "--portable-dest=/Mac1/",
        "--add-progress", "--xml-output", "--timeout=900", "--port=8443", "--bw-file=/w/MVThrottle",
        "--proxy=http://p.example:3128", "--pvt-key=/k/key", "--password-file=/k/pwd", "--chk-cancel=/w/intCancel",
        "--temp=/w/", "--files-from=/w/SourceB", "/", "anna@srv.example::home/Mac1"}},
      {"OnlineRestore, first",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--relative", "--type",
        "--add-progress", "--xml-output", "--encode", "--temp=/w/", "--port=8443", "--timeout=900",
        "--proxy=http://p.example:3128", "--pvt-key=/k/key", "--password-file=/k/pwd", "--chk-cancel=/w/intCancel",
        "--files-from=/w/SourceB", "anna@srv.example::home//Users/anna/Docs", "/home/anna/Restored"}},
      {"OnlineRestore, later",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--relative",
        "--add-progress", "--type", "--xml-output", "--encode", "--temp=/w/", "--port=8443", "--timeout=900",
        "--proxy=http://p.example:3128", "--pvt-key=/k/key", "--password-file=/k/pwd", "--chk-cancel=/w/intCancel",
        "--files-from=/w/SourceB", "anna@srv.example::home//Users/anna/Docs", "/home/anna/Restored"}},
      {"OnlineDedupRestore, first",
       {"/opt/tarsel/bin/kovra-dedup", "--xml-output", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt",
        "--port=8443", "--add-progress", "--encode", "--pvt-key=/k/key", "--password-file=/k/pwd", "--temp=/w/",
        "--device-id=D7", "--type", "--chk-cancel=/w/intCancel", "--files-from=/w/SourceB",
        "anna@srv.example::home//Users/anna/Docs", "/home/anna/Restored/Old Mac/"}},
      {"OnlineDedupRestore, later",
       {"/opt/tarsel/bin/kovra-dedup", "--xml-output", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt",
        "--port=8443", "--add-progress", "--encode", "--pvt-key=/k/key", "--password-file=/k/pwd", "--temp=/w/",
        "--device-id=D7", "--type", "--chk-cancel=/w/intCancel", "--files-from=/w/SourceB",
        "anna@srv.example::home//Users/anna/Docs", "/home/anna/Restored/Old Mac/"}},
      {"LocalRestore, first",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--relative",
        "--def-local=1", "--encode", "--enc-opt", "--mask-name", "--portable", "--portable-dest=/Mac1/",
        "--add-progress", "--xml-output", "--temp=/w/", "--port=8443", "--timeout=900",
        "--proxy=http://p.example:3128", "--pvt-key=/k/key", "--password-file=/k/pwd", "--chk-cancel=/w/intCancel",
        "--files-from=/w/SourceB", "anna@srv.example::home/Mac1/Users/anna/Docs", "/home/anna/Restored"}},
      {"LocalRestore, later",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--relative",
        "--def-local=1", "--encode", "--enc-opt", "--mask-name", "--portable", "--portable-dest=/Mac1/",
        "--add-progress", "--xml-output", "--temp=/w/", "--port=8443", "--timeout=900",
        "--proxy=http://p.example:3128", "--pvt-key=/k/key", "--password-file=/k/pwd", "--chk-cancel=/w/intCancel",
        "--files-from=/w/SourceB", "anna@srv.example::home/Mac1/Users/anna/Docs", "/home/anna/Restored"}},
      {"RsyncBackup, first",
       {"/opt/tarsel/bin/kovra-dedup", "--compress", "-v", "-t", "--inplace", "--bwlimit=512", "--relative",
        "--timeout=900", "--port=8443", "--e=/w/ErrorData_3.txt", "--progress", "--block-size=30720",
        "--files-from=/w/SourceB", "--chk-cancel=/w/intCancel", "/", "Anna@srv.example::mervo/Mac1"}},
      {"RsyncBackup, later",
       {"/opt/tarsel/bin/kovra-dedup", "--compress", "-v", "-t", "--inplace", "--relative", "--bwlimit=512",
        "--timeout=900", "--port=8443", "--e=/w/ErrorData_3.txt", "--progress", "--block-size=30720",
        "--files-from=/w/SourceB", "--chk-cancel=/w/intCancel", "/", "Anna@srv.example::mervo/Mac1"}},
      {"RsyncRestore, first",
       {"/opt/tarsel/bin/kovra-dedup", "--compress", "-v", "-t", "--timeout=900", "--port=8443",
        "--e=/w/ErrorData_3.txt", "--progress", "--block-size=30720", "--files-from=/w/SourceB",
        "--chk-cancel=/w/intCancel", "Anna@srv.example::mervo/Users/anna/Docs/", "/home/anna/Restored"}},
      {"RsyncRestore, later",
       {"/opt/tarsel/bin/kovra-dedup", "--compress", "-v", "-t", "--timeout=900", "--port=8443",
        "--e=/w/ErrorData_3.txt", "--progress", "--block-size=30720", "--files-from=/w/SourceB",
        "--chk-cancel=/w/intCancel", "Anna@srv.example::mervo/Users/anna/Docs/", "/home/anna/Restored"}},
      {"RunnerRsyncBackup, first",
       {"/opt/tarsel/bin/kovra-dedup", "--relative", "-z", "--compress", "-v", "-t", "--inplace", "--bwlimit=512",
        "--timeout=900", "--port=8443", "--errlog-from=/w/ErrorData_3.txt", "--progress", "--block-size=30720",
        "--files-from=/w/SourceB", "/", "Anna@srv.example::mervo/Mac1"}},
      {"RunnerRsyncBackup, later",
       {"/opt/tarsel/bin/kovra-dedup", "--relative", "-z", "--compress", "-v", "-t", "--inplace", "--bwlimit=512",
        "--timeout=900", "--port=8443", "--errlog-from=/w/ErrorData_3.txt", "--progress", "--block-size=30720",
        "--files-from=/w/SourceB", "/", "anna@srv.example::mervo/Mac1/"}},
      {"RunnerRsyncRestore, first",
       {"/opt/tarsel/bin/kovra-dedup", "--compress", "-v", "-t", "--timeout=900", "--port=8443",
        "--errlog-from=/w/ErrorData_3.txt", "--progress", "--block-size=30720", "--files-from=/w/SourceB",
        "--chk-cancel=/w/intCancel", "Anna@srv.example::mervo/Users/anna/Docs/", "/home/anna/Restored"}},
      {"RunnerRsyncRestore, later",
       {"/opt/tarsel/bin/kovra-dedup", "--compress", "-v", "-t", "--timeout=900", "--port=8443",
        "--errlog-from=/w/ErrorData_3.txt", "--progress", "--block-size=30720", "--files-from=/w/SourceB",
        "--chk-cancel=/w/intCancel", "Anna@srv.example::mervo/Users/anna/Docs/", "/home/anna/Restored"}},
      {"RunnerOnlineBackup, first",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--relative",
        "--add-progress", "--xml-output", "--encode", "--timeout=900", "--temp=/w/", "--port=8443",
        "--bw-file=/w/MVThrottle", "--proxy=http://p.example:3128", "--chk-cancel=/w/intCancel",
        "--files-from=/w/SourceB", "/", "anna@srv.example::mervo//Mac1/"}},
      {"RunnerOnlineBackup, later",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--relative",
        "--add-progress", "--xml-output", "--encode", "--timeout=900", "--temp=/w/", "--port=8443",
        "--bw-file=/w/MVThrottle", "--proxy=http://p.example:3128", "--chk-cancel=/w/intCancel",
        "--files-from=/w/SourceB", "/", "anna@srv.example::mervo//Mac1/"}},
      {"RunnerOnlineDedupBackup, first",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--relative",
        "--add-progress", "--xml-output", "--encode", "--timeout=900", "--temp=/w/", "--port=8443",
        "--bw-file=/w/MVThrottle", "--proxy=http://p.example:3128", "--chk-cancel=/w/intCancel",
        "--files-from=/w/SourceB", "/", "anna@srv.example::mervo/", "--seekid", "--nick-name=Mac1", "--device-id=D7"}},
      {"RunnerOnlineDedupBackup, later",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--relative",
        "--add-progress", "--xml-output", "--encode", "--timeout=900", "--temp=/w/", "--port=8443",
        "--bw-file=/w/MVThrottle", "--proxy=http://p.example:3128", "--chk-cancel=/w/intCancel",
        "--files-from=/w/SourceB", "/", "anna@srv.example::mervo/", "--seekid", "--nick-name=Mac1", "--device-id=D7"}},
      {"RunnerLocalBackup, first",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--def-local=1",
        "--bw-file=/w/MVThrottle", "--relative", "--no-versions", "--encode", "--enc-opt", "--add-progress",
        "--xml-output", "--portable", "--portable-dest=/Mac1/", "--temp=/w/", "--port=8443", "--pvt-key=/k/key",
        "--password-file=/k/pwd", "--chk-cancel=/w/intCancel", "--files-from=/w/SourceB", "/",
        "anna@srv.example::mervo/Mac1/"}},
      {"RunnerLocalBackup, later",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--def-local=1",
        "--bw-file=/w/MVThrottle", "--relative", "--no-versions", "--encode", "--enc-opt", "--add-progress",
        "--xml-output", "--portable", "--portable-dest=/Mac1/", "--temp=/w/", "--port=8443", "--pvt-key=/k/key",
        "--password-file=/k/pwd", "--chk-cancel=/w/intCancel", "--files-from=/w/SourceB", "/",
        "anna@srv.example::mervo/Mac1/"}},
      {"RunnerLocalDedupBackup, first",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--def-local=1",
        "--bw-file=/w/MVThrottle", "--def-local=1", "--relative", "--no-versions", "--encode", "--enc-opt",
        "--add-progress", "--xml-output", "--portable", "--portable-dest=/Mac1/", "--temp=/w/", "--port=8443",
        "--pvt-key=/k/key", "--password-file=/k/pwd", "--files-from=/w/SourceB", "/",
        "anna@srv.example::mervo/Mac1/"}},
      {"RunnerLocalDedupBackup, later",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--def-local=1",
        "--bw-file=/w/MVThrottle", "--relative", "--no-versions", "--encode", "--enc-opt", "--add-progress",
        "--xml-output", "--portable", "--portable-dest=/Mac1/", "--temp=/w/", "--port=8443", "--pvt-key=/k/key",
        "--password-file=/k/pwd", "--chk-cancel=/w/intCancel", "--files-from=/w/SourceB", "/",
        "anna@srv.example::mervo/Mac1/"}},
      {"RunnerRestore, first",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--relative", "--type",
        "--add-progress", "--xml-output", "--encode", "--temp=/w/", "--port=8443", "--timeout=900",
        "--proxy=http://p.example:3128", "--pvt-key=/k/key", "--password-file=/k/pwd", "--chk-cancel=/w/intCancel",
        "--files-from=/w/SourceB", "anna@srv.example::mervo//Users/anna/Docs", "/home/anna/Restored"}},
      {"RunnerRestore, later",
       {"/opt/tarsel/bin/kovra-dedup", "--o=/w/OutData_3.txt", "--e=/w/ErrorData_3.txt", "--relative", "--type",
        "--add-progress", "--xml-output", "--encode", "--temp=/w/", "--port=8443", "--timeout=900",
        "--proxy=http://p.example:3128", "--pvt-key=/k/key", "--password-file=/k/pwd", "--chk-cancel=/w/intCancel",
        "--files-from=/w/SourceB", "anna@srv.example::mervo//Users/anna/Docs", "/home/anna/Restored"}},
  };
  expectLines(lines, kKinds);
}

// Covers all eight combinations of source, account type and trash. These lines come from a builder
// and a facts type of their own, so a change to the kinds above need not show here, nor the other
// way round.
TEST(EngineArgvTable, VersionRestoresOnlineAndFromADrive) {
  // Hides the namespace's facts function inside this test. The three flags are plain bools, so
  // their order here has to match the call in the loop; a swap would still compile.
  auto facts = [](bool local, bool dedup, bool trash) {
    tcl::VersionRestoreFacts f;
    // Brings in --enc-opt, --mask-name, --def-local=1, --portable and --portable-dest=, and puts
    // the drive folder into the remote path.
    f.localDisk = local;
    // Adds --device-id= and sends the files to a subfolder named by onlineNickName; without it the
    // restore location is the last element as given.
    f.dedupAccount = dedup;
    // Changes a line in one case only, the online dedup restore, where --trash follows
    // --no-relative. In the other three pairs the row with trash equals the one without, which
    // pins that the flag is ignored there.
    f.trash = trash;
    f.executable = "/opt/tarsel/bin/kovra-dedup";
    // Not the same as errorFile: every row carries both, this one as --errlog-from= and the other
    // as --e=. The two values differ so that a mix-up would show.
    f.errorLogFile = "/w/ErrorA";
    f.temporaryFolder = "/w/";
    f.portOption = "--port=8443";
    f.proxyArgument = "--proxy=http://p.example:3128";
    f.passwordFile = "/k/pwd";
    f.privateKeyFile = "/k/key";
    // This path and the next are written out here, not made by outputFileFor, so the rows do not
    // depend on that naming.
    f.outputFile = "/w/OutData_0.txt";
    f.errorFile = "/w/ErrorData_0.txt";
    f.deviceId = "D7";
    // Used twice in the drive rows: unchanged in --portable-dest=/media/d/Mac1, and between
    // slashes in home//media/d/Mac1/. The online rows show no trace of it.
    f.driveFolder = "/media/d/Mac1";
    f.cancelFile = "/w/intCancel";
    f.listFile = "/w/SourceA";
    f.isDefaultKey = true;
    f.checkSumsValid = true;
    f.userName = "Anna";
    f.server = "srv.example";
    f.restoreLocation = "/home/anna/Restored";
    f.onlineNickName = "Old Mac";
    return f;
  };
  std::vector<Line> lines;
  // Trash changes fastest, then dedup, then the source, so a row's index is 4 * local + 2 * dedup
  // + trash. For example "drive, dedup" is 4 + 2 + 0 = 6, counted from 0; the expected rows must
  // keep that order.
  for (bool local : {false, true})
    for (bool dedup : {false, true})
      for (bool trash : {false, true})
        lines.push_back({std::string(local ? "drive" : "online") + (dedup ? ", dedup" : "") + (trash ? ", trash" : ""),
                         tcl::versionRestoreArguments(facts(local, dedup, trash))});
  // Every row has --no-relative where the kinds table above mostly has --relative, and every
  // remote path ends in a slash.
  const Expected kVersionRestores = {
      {"online",
       {"/opt/tarsel/bin/kovra-dedup", "--no-relative", "--add-progress", "--xml-output", "--encode",
        "--errlog-from=/w/ErrorA", "--temp=/w/", "--port=8443", "--timeout=900", "--proxy=http://p.example:3128",
        "--password-file=/k/pwd", "--pvt-key=/k/key", "--o=/w/OutData_0.txt", "--e=/w/ErrorData_0.txt",
        "--chk-cancel=/w/intCancel", "--files-from=/w/SourceA", "anna@srv.example::home/", "/home/anna/Restored"}},
      {"online, trash",
       {"/opt/tarsel/bin/kovra-dedup", "--no-relative", "--add-progress", "--xml-output", "--encode",
        "--errlog-from=/w/ErrorA", "--temp=/w/", "--port=8443", "--timeout=900", "--proxy=http://p.example:3128",
        "--password-file=/k/pwd", "--pvt-key=/k/key", "--o=/w/OutData_0.txt", "--e=/w/ErrorData_0.txt",
        "--chk-cancel=/w/intCancel", "--files-from=/w/SourceA", "anna@srv.example::home/", "/home/anna/Restored"}},
      {"online, dedup",
       {"/opt/tarsel/bin/kovra-dedup", "--no-relative", "--add-progress", "--xml-output", "--encode",
        "--errlog-from=/w/ErrorA", "--temp=/w/", "--port=8443", "--timeout=900", "--proxy=http://p.example:3128",
        "--password-file=/k/pwd", "--pvt-key=/k/key", "--o=/w/OutData_0.txt", "--e=/w/ErrorData_0.txt",
        "--device-id=D7", "--chk-cancel=/w/intCancel", "--files-from=/w/SourceA", "anna@srv.example::home/",
        "/home/anna/Restored/Old Mac/"}},
      {"online, dedup, trash",
       {"/opt/tarsel/bin/kovra-dedup", "--no-relative", "--trash", "--add-progress", "--xml-output", "--encode",
        "--errlog-from=/w/ErrorA", "--temp=/w/", "--port=8443", "--timeout=900", "--proxy=http://p.example:3128",
        "--password-file=/k/pwd", "--pvt-key=/k/key", "--o=/w/OutData_0.txt", "--e=/w/ErrorData_0.txt",
        "--device-id=D7", "--chk-cancel=/w/intCancel", "--files-from=/w/SourceA", "anna@srv.example::home/",
        "/home/anna/Restored/Old Mac/"}},
      {"drive",
       {"/opt/tarsel/bin/kovra-dedup", "--no-relative", "--add-progress", "--xml-output", "--encode", "--enc-opt",
        "--mask-name", "--def-local=1", "--errlog-from=/w/ErrorA", "--temp=/w/", "--port=8443", "--timeout=900",
        "--proxy=http://p.example:3128", "--password-file=/k/pwd", "--pvt-key=/k/key", "--o=/w/OutData_0.txt",
        "--e=/w/ErrorData_0.txt", "--portable", "--portable-dest=/media/d/Mac1", "--chk-cancel=/w/intCancel",
        "--files-from=/w/SourceA", "anna@srv.example::home//media/d/Mac1/", "/home/anna/Restored"}},
      {"drive, trash",
       {"/opt/tarsel/bin/kovra-dedup", "--no-relative", "--add-progress", "--xml-output", "--encode", "--enc-opt",
        "--mask-name", "--def-local=1", "--errlog-from=/w/ErrorA", "--temp=/w/", "--port=8443", "--timeout=900",
        "--proxy=http://p.example:3128", "--password-file=/k/pwd", "--pvt-key=/k/key", "--o=/w/OutData_0.txt",
        "--e=/w/ErrorData_0.txt", "--portable", "--portable-dest=/media/d/Mac1", "--chk-cancel=/w/intCancel",
        "--files-from=/w/SourceA", "anna@srv.example::home//media/d/Mac1/", "/home/anna/Restored"}},
      {"drive, dedup",
       {"/opt/tarsel/bin/kovra-dedup", "--no-relative", "--add-progress", "--xml-output", "--encode", "--enc-opt",
        "--mask-name", "--def-local=1", "--errlog-from=/w/ErrorA", "--temp=/w/", "--port=8443", "--timeout=900",
        "--proxy=http://p.example:3128", "--password-file=/k/pwd", "--pvt-key=/k/key", "--o=/w/OutData_0.txt",
        "--e=/w/ErrorData_0.txt", "--portable", "--device-id=D7", "--portable-dest=/media/d/Mac1",
        "--chk-cancel=/w/intCancel", "--files-from=/w/SourceA", "anna@srv.example::home//media/d/Mac1/",
        "/home/anna/Restored/Old Mac/"}},
      {"drive, dedup, trash",
       {"/opt/tarsel/bin/kovra-dedup", "--no-relative", "--add-progress", "--xml-output", "--encode", "--enc-opt",
        "--mask-name", "--def-local=1", "--errlog-from=/w/ErrorA", "--temp=/w/", "--port=8443", "--timeout=900",
        "--proxy=http://p.example:3128", "--password-file=/k/pwd", "--pvt-key=/k/key", "--o=/w/OutData_0.txt",
        "--e=/w/ErrorData_0.txt", "--portable", "--device-id=D7", "--portable-dest=/media/d/Mac1",
        "--chk-cancel=/w/intCancel", "--files-from=/w/SourceA", "anna@srv.example::home//media/d/Mac1/",
        "/home/anna/Restored/Old Mac/"}},
  };
  expectLines(lines, kVersionRestores);
}

// Pins that the two engines' size runs differ in a single element: -j for engine one, -J for
// engine two.
TEST(EngineArgvTable, SizeRunsOfBothEngines) {
  std::vector<Line> lines;
  for (bool engineOne : {true, false}) {
    EngineSizeCheck::Run run;
    // Does not appear in the result: the expected rows start at the first option, unlike those of
    // the two tables above.
    run.executable = "/opt/tarsel/bin/kovra-dedup";
    run.engineOne = engineOne;
    // The bare number; the builder turns it into --port=8443.
    run.port = "8443";
    run.account = "anna";
    run.host = "localhost";
    // Appended straight to the module name, so its leading slash is the separator in mervo/Mac1.
    run.destination = "/Mac1";
    // The list file is an argument of its own, not a field of the run, and ends up in
    // --files-from=.
    lines.push_back({engineOne ? "engine one" : "engine two", EngineSizeCheck::arguments(run, "/w/SourceA")});
  }
  // The timeout is 90 in these rows, against 900 in the rsync-protocol backups of the kinds table,
  // while the block size is the same 30720.
  const Expected kSizeRuns = {
      {"engine one",
       {"-v", "-t", "-j", "--compress", "--inplace", "--port=8443", "--timeout=90", "--block-size=30720",
        "--progress", "--relative", "--files-from=/w/SourceA", "/", "anna@localhost::mervo/Mac1"}},
      {"engine two",
       {"-v", "-t", "-J", "--compress", "--inplace", "--port=8443", "--timeout=90", "--block-size=30720",
        "--progress", "--relative", "--files-from=/w/SourceA", "/", "anna@localhost::mervo/Mac1"}},
  };
  expectLines(lines, kSizeRuns);
}

// Pins one line for each way a restore search can go. As with the size runs, the executable is not
// part of these rows.
TEST(EngineArgvTable, RestoreSearchRoads) {
  // Six bools in a row, so at the calls below just the position tells them apart. Everything else
  // about the search stays fixed.
  auto road = [](bool vexlo, bool dedup, bool folderVersion, bool trash, bool snapshot, bool fileOption) {
    CommandSearchRoad r;
    // Chooses the whole form of the line. False gives the rsync-style listing, with -n and -r, the
    // mervo module and the user name as written; true gives the XML search on home with the name
    // in lower case.
    r.vexlo = vexlo;
    r.dedup = dedup;
    r.folderVersionRestore = folderVersion;
    r.trash = trash;
    // Replaces --search by --all and --snap-shot2 with a date range, and moves --case behind the
    // proxy.
    r.snapshot = snapshot;
    // Decides whether a plain search has --file, which then stands just before --port. The trash,
    // snapshot and rsync rows have no --file even though it is true for them.
    r.fileOption = fileOption;
    // Set for every search, but only the two folder version rows show it, as --prv-versions=4.
    r.folderVersion = 4;
    // Given a path here, as is the next field: the two come out in --password-file= and
    // --pvt-key=.
    r.encodedPassword = "/k/pwd";
    r.encodedPrivateKey = "/k/key";
    r.deviceId = "D7";
    r.port = "--port=8443";
    r.proxy = "--proxy=http://p.example:3128";
    // Text, passed on unchanged as the end of the range. The start does not come from this lambda:
    // the snapshot row has --snapshot-sdate=0.
    r.snapshotEndDate = "1700000000";
    r.userName = "Anna";
    r.vexloServerIP = "srv.example";
    r.rootPath = "/Mac1";
    r.searchKey = "/Docs/*.txt";
    return r;
  };
  // The flags read vexlo, dedup, folder version, trash, snapshot, file option. At most one of
  // folder version, trash and snapshot is set in a row, so the table does not fix which would win
  // if two were.
  const std::vector<Line> lines = {
      {"rsync protocol", commandSearchArguments(road(false, false, false, false, false, true))},
      {"folder versions", commandSearchArguments(road(true, false, true, false, false, true))},
      {"folder versions, dedup", commandSearchArguments(road(true, true, true, false, false, true))},
      {"trash, dedup", commandSearchArguments(road(true, true, false, true, false, true))},
      {"snapshot, dedup", commandSearchArguments(road(true, true, false, false, true, true))},
      {"plain", commandSearchArguments(road(true, false, false, false, false, true))},
      {"plain, no file option", commandSearchArguments(road(true, false, false, false, false, false))},
      {"plain, dedup", commandSearchArguments(road(true, true, false, false, false, true))},
  };
  // The dedup rows gain --device-id=D7 directly after the key file. For the folder version and
  // plain searches, which are listed both with and without dedup, that is the only difference.
  const Expected kSearches = {
      {"rsync protocol",
       {"-n", "-r", "-v", "-t", "--timeout=90", "--progress", "--block-size=30720", "--port=8443",
        "Anna@srv.example::mervo/Mac1/Docs/*.txt"}},
      {"folder versions",
       {"--timeout=900", "--case", "--xml-output", "--encode", "--search", "--file", "--prv-versions=4",
        "--proxy=http://p.example:3128", "--password-file=/k/pwd", "--pvt-key=/k/key", "--port=8443",
        "anna@srv.example::home//Mac1/Docs/*.txt"}},
      {"folder versions, dedup",
       {"--timeout=900", "--case", "--xml-output", "--encode", "--search", "--file", "--prv-versions=4",
        "--proxy=http://p.example:3128", "--password-file=/k/pwd", "--pvt-key=/k/key", "--device-id=D7",
        "--port=8443", "anna@srv.example::home//Mac1/Docs/*.txt"}},
      {"trash, dedup",
       {"--timeout=900", "--case", "--xml-output", "--encode", "--search", "--trash",
        "--proxy=http://p.example:3128", "--password-file=/k/pwd", "--pvt-key=/k/key", "--device-id=D7",
        "--port=8443", "anna@srv.example::home//Mac1/Docs/*.txt"}},
      {"snapshot, dedup",
       {"--timeout=900", "--all", "--xml-output", "--encode", "--snap-shot2", "--snapshot-sdate=0",
        "--snapshot-edate=1700000000", "--proxy=http://p.example:3128", "--case", "--password-file=/k/pwd",
        "--pvt-key=/k/key", "--device-id=D7", "--port=8443", "anna@srv.example::home//Mac1/Docs/*.txt"}},
      {"plain",
       {"--timeout=900", "--case", "--xml-output", "--encode", "--search", "--proxy=http://p.example:3128",
        "--password-file=/k/pwd", "--pvt-key=/k/key", "--file", "--port=8443",
        "anna@srv.example::home//Mac1/Docs/*.txt"}},
      {"plain, no file option",
       {"--timeout=900", "--case", "--xml-output", "--encode", "--search", "--proxy=http://p.example:3128",
        "--password-file=/k/pwd", "--pvt-key=/k/key", "--port=8443", "anna@srv.example::home//Mac1/Docs/*.txt"}},
      {"plain, dedup",
       {"--timeout=900", "--case", "--xml-output", "--encode", "--search", "--proxy=http://p.example:3128",
        "--password-file=/k/pwd", "--pvt-key=/k/key", "--device-id=D7", "--file", "--port=8443",
        "anna@srv.example::home//Mac1/Docs/*.txt"}},
  };
  expectLines(lines, kSearches);
}

}  // namespace
}  // namespace tarsel
