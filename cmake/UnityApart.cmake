# Sources compiled on their own in a unity build (scripts/unity-groups), one path from
# the top of the tree a line, each with why. Sources whose file-level names meet, and
# sources that define a macro, are found by the script itself; the ones here clash in
# a way it cannot see: a class of their own with members of file-local types, which
# GCC warns of (-Wsubobject-linkage) in any file but the one compiled, or a file-local
# name that a shared test harness brings in too.
set(TARSEL_UNITY_APART
  foundation/http/WebSocketClient.cpp  # its Impl holds file-local types: -Wsubobject-linkage outside the main file
  tests/foundation/http/ProxySupportURLConnection_test.cpp  # its tests derive from a file-local fixture: -Wsubobject-linkage outside the main file
  tests/daemon/core/AccountRules_test.cpp  # file-local dict, where the others use the harness's test::dict
  tests/monitor/core/QuotaQueries_test.cpp  # file-local kAccount, which the monitor harness names too
  tests/monitor/core/preferences/ExcludeViewController_test.cpp  # file-local kAccount, which the monitor harness names too
)
