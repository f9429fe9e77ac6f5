# Sources compiled apart from the unity units (SKIP_UNITY_BUILD_INCLUSION), one path
# from the top of the tree a line, each with why it cannot share a unit with the other
# sources of its library or test program: the file-local helpers, constants, aliases or
# types it names the same as another file does (two of them in one unit are a compile
# error naming both, or an overload that quietly changes which one a call picks), or a
# macro it defines; or a class of its own with members of file-local types, which
# GCC warns of (-Wsubobject-linkage) in any file but the one compiled. A new source
# that clashes is added here.
set(TARSEL_UNITY_APART
  foundation/engine/DedupSearchData.cpp  # file-local D, kFields
  foundation/engine/FileTransferData.cpp  # file-local kFields
  foundation/http/CurlTransfer.cpp  # file-local isToken, trace
  foundation/http/NSURLSessionPinning.cpp  # file-local trace
  foundation/http/WebSocketClient.cpp  # its Impl holds file-local types: -Wsubobject-linkage outside the main file
  foundation/http/URLConnection.cpp  # file-local kMaxRetries, kNoRetries
  foundation/http/WebServiceConfig.cpp  # file-local gMutex
  foundation/keys/TarselDaemonFilePaths.cpp  # file-local kCatalog
  foundation/logging/MVBackupProgressLogger.cpp  # file-local now, rewrite, rewriteForUser, writeBuffer
  foundation/process/TSCommandExcecuter.cpp  # defines TARSEL_FIELD
  foundation/protocol/ProgressFrame.cpp  # file-local put, putValue
  foundation/runtime/VirtualClock.cpp  # file-local saturatingAdd
  foundation/users/ProfileObjectRegistry.cpp  # file-local valueOr
  foundation/users/UserDS.cpp  # file-local valueOr
  foundation/utils/MVUtilityFiles.cpp  # file-local lowerExtension
  foundation/utils/MVUtilityTime.cpp  # file-local formatLocal
  foundation/utils/MVUtilityTrustInfo.cpp  # file-local folderOf
  foundation/values/Plist.cpp  # file-local PlistFree, PlistPtr, kMaxDepth
  platform/events/RealInotifyEvents.cpp  # file-local join, kMask
  platform/machine/RealMachineIdentity.cpp  # file-local trim
  daemon/database/controller/ArchiveCleanupDBRecreateController.cpp  # file-local daemonTrace
  daemon/database/backup/BackupDatabase.cpp  # file-local kCreateFileIndex, kCreateFolderIndex, kDeleteFile, kInChunk
  daemon/database/backup/ChangeJournalTable.cpp  # file-local dedupTrace
  daemon/database/backup/ChecksumRecordWriter.cpp  # defines TARSEL_SAME_FILE_COLUMNS
  daemon/database/controller/DataBaseController.cpp  # file-local dedupTrace, flag
  daemon/database/controller/DataBaseControllerCache.cpp  # file-local dedupTrace, flag, isBusyLockedOrCannotOpen
  daemon/database/controller/DataBaseControllerFiles.cpp  # file-local dedupTrace, kExclusionPage, kLocalPage, kOnlinePage
  daemon/database/controller/DataBaseControllerBatches.cpp  # file-local dedupTrace, interactiveTrace, isBusyLockedOrCannotOpen
  daemon/database/controller/DataBaseControllerChecksums.cpp  # file-local dedupTrace, isBusyLockedOrCannotOpen
  daemon/database/controller/DataBaseControllerCleanup.cpp  # file-local dedupTrace
  daemon/database/controller/DataBaseControllerRebuild.cpp  # file-local dedupTrace
  daemon/database/local/DataBaseWrapper.cpp  # file-local dedupTrace
  daemon/database/local/LocalTSDatabaseWrapper.cpp  # file-local daemonTrace
  daemon/database/local/LocalTSDatabaseWrapperQueries.cpp  # file-local characterCount, daemonTrace, stringsOf
  daemon/database/local/TSDatabaseWrapper.cpp  # file-local kConstraint
  daemon/database/local/listing/VexloFileListHandler.cpp  # file-local kFields
  daemon/database/server/ServerDatabasePagedDownloader.cpp  # file-local kFailureRetry
  daemon/database/server/TSServerDatabaseController.cpp  # file-local kInChunk, placeholders
  daemon/core/local_storage/BackupSetSizeCalculator.cpp  # file-local endsWith, kProgress, trace
  daemon/core/controller/ControllerServiceRequests.cpp  # file-local message, trace
  daemon/core/local_storage/LocalBackupUsage.cpp  # file-local trace
  daemon/core/controller/OperationCommands.cpp  # file-local daemonTrace, message
  daemon/core/watchers/PowerIdleNetworkWatchers.cpp  # file-local trace
  daemon/core/controller/TarselDaemonController.cpp  # defines TARSEL_APP_PATH
  daemon/core/controller/TarselDaemonControllerSocket.cpp  # file-local message
  daemon/core/watchers/UninstallWatcher.cpp  # file-local trace
  daemon/core/watchers/UpdateChecker.cpp  # file-local trace
  daemon/operations/controllers/ClientTSXattrBackupManager.cpp  # file-local trace
  daemon/operations/LentUploadFolder.cpp  # file-local trace
  daemon/operations/TarselCoreOperationManager.cpp  # file-local truthy
  daemon/operations/TarselCoreOperations.cpp  # file-local trace
  daemon/operations/TarselCoreOperationsCoordinator.cpp  # file-local trace
  daemon/operations/controllers/TarselOperationDataModel.cpp  # defines TARSEL_FIELD
  daemon/operations/controllers/TarselVersionRestoreModel.cpp  # defines TARSEL_FIELD
  daemon/enumeration/CDPController.cpp  # file-local contains, endsWith, parentOf
  daemon/enumeration/TarselOperationFileExcludeController.cpp  # file-local contains, endsWith
  daemon/enumeration/ThrottledFolderWalk.cpp  # file-local contains
  daemon/enumeration/cdp/TarselVexloCDPBackupController.cpp  # file-local daemonTrace, kTimerStartPause, makePrivateFolder
  daemon/enumeration/dedup/DedupFileEnumerationInsert.cpp  # file-local kBatch
  daemon/enumeration/steering/DaemonEnumerationSteering.cpp  # file-local daemonTrace, dedupTrace, stringsOf
  daemon/managers/db_fetch/TarselDBFetchBackupIndexCheck.cpp  # file-local State, kOnline
  daemon/managers/db_fetch/TarselDBFetchBackupLinkFlow.cpp  # file-local State, kOnline
  daemon/managers/db_fetch/TarselDBFetchBackupManager.cpp  # file-local State, integerOf, kOnline
  daemon/managers/db_fetch/TarselDBFetchBackupProcessFileCreator.cpp  # file-local State, kOnline
  daemon/managers/TarselEnumerationBackupProcessesFilesCreator.cpp  # file-local hasLineBreak
  daemon/managers/restore/TarselRestoreManager.cpp  # file-local State
  daemon/managers/thumbnails_wifi/ThumbnailGenerator.cpp  # file-local isRegularNoFollow, trace
  daemon/managers/thumbnails_wifi/ThumbnailOperationManager.cpp  # file-local trace
  daemon/schedule_logs/reports/MachineDetailsReport.cpp  # file-local daemonTrace
  daemon/schedule_logs/logs/SessionLogController.cpp  # defines TARSEL_SETTER
  daemon/schedule_logs/logs/TarselScheduleLogsController.cpp  # file-local daemonTrace
  daemon/schedule_logs/scheduler/TarselSchedulerControllerChecks.cpp  # file-local accountFile
  daemon/local_database/ldb/LDBQuota.cpp  # file-local daemonTrace
  daemon/local_database/ldb/LDBSharedState.cpp  # file-local daemonTrace
  daemon/local_database/LocalBackupRecords.cpp  # file-local daemonTrace
  daemon/local_database/LocalTarselDBManager.cpp  # file-local daemonTrace
  daemon/local_database/TarselDBManager.cpp  # file-local daemonTrace
  daemon/local_database/TarselLocalDatabaseService.cpp  # file-local daemonTrace
  daemon/cleanup/CleanupRunLog.cpp  # file-local trace
  daemon/cleanup/EngineSyncSearch.cpp  # file-local trace
  daemon/cleanup/ListingRebuild.cpp  # file-local replaceAll, trace, trimmed
  daemon/cleanup/periodic/PeriodicCleanup.cpp  # file-local trace
  daemon/cleanup/periodic/PeriodicCleanupDeletion.cpp  # file-local trace
  daemon/cleanup/periodic/UnlimitedCleanup.cpp  # file-local trace
  daemon/remote/propagation/AccountPropagation.cpp  # file-local remoteTrace, skipped
  daemon/remote/propagation/AdministratorPropagation.cpp  # file-local integerOf, lower, remoteTrace, replaceAll
  daemon/remote/settings/AdoptedDocuments.cpp  # file-local rawAttribute, remoteTrace, replaceAll
  daemon/remote/propagation/BucketAdoption.cpp  # file-local remoteTrace
  daemon/remote/channels/ChannelReadWriteOperationRequests.cpp  # file-local lower
  daemon/remote/console_requests/ComputerRemoval.cpp  # file-local lower, remoteTrace
  daemon/remote/channels/ConnectedChannels.cpp  # file-local remoteTrace
  daemon/remote/channels/ConnectedChannelsBrowsers.cpp  # file-local integerOf, remoteTrace, textOf
  daemon/remote/channels/ConnectedChannelsWebSocket.cpp  # file-local lower, remoteTrace
  daemon/remote/console_requests/DashboardLogList.cpp  # file-local lower
  daemon/remote/MakerWebServices.cpp  # file-local remoteTrace
  daemon/remote/MonitorLauncher.cpp  # file-local remoteTrace
  daemon/remote/console_requests/NicknameUpdate.cpp  # file-local lower, remoteTrace
  daemon/remote/settings/PersistentStorageReadWrite.cpp  # file-local remoteTrace
  daemon/remote/console_requests/ProfileConsoleRequests.cpp  # file-local integerOf, remoteTrace
  daemon/remote/propagation/PropagationPulls.cpp  # file-local remoteTrace
  daemon/remote/propagation/PropagationStampStore.cpp  # file-local remoteTrace
  daemon/remote/RemoteAccess.cpp  # file-local remoteTrace, skipped
  daemon/remote/RemoteAccessAdmin.cpp  # file-local remoteTrace
  daemon/remote/RemoteAccessPropagation.cpp  # file-local remoteTrace
  daemon/remote/RemoteAccessStartUp.cpp  # file-local remoteTrace, skipped
  daemon/remote/RemoteAccessSwitch.cpp  # file-local remoteTrace
  daemon/remote/console_requests/RemoteErrorReport.cpp  # defines TARSEL_RELEASE_DATE
  daemon/remote/ServerTime.cpp  # file-local remoteTrace
  daemon/remote/websocket/WebSocketPropagation.cpp  # file-local lowered, remoteTrace
  daemon/remote/websocket/DBReadWriteWebSocketConnection.cpp  # file-local remoteTrace
  daemon/remote/websocket/TableTransport.cpp  # file-local remoteTrace
  daemon/remote/websocket/WebSocketMessageParser.cpp  # file-local replaceAll
  daemon/two_engine/direct_runner/DirectRunner.cpp  # file-local daemonTrace
  daemon/two_engine/direct_runner/DirectRunnerCompletion.cpp  # file-local daemonTrace, trace
  daemon/two_engine/direct_runner/DirectRunnerControl.cpp  # file-local daemonTrace
  daemon/two_engine/direct_runner/DirectRunnerEntry.cpp  # file-local daemonTrace, fileExists
  daemon/two_engine/direct_runner/DirectRunnerErrors.cpp  # file-local daemonTrace, holds
  daemon/two_engine/direct_runner/DirectRunnerFlows.cpp  # file-local kShortestLine, trace
  daemon/two_engine/direct_runner/DirectRunnerLaunch.cpp  # file-local daemonTrace
  daemon/two_engine/direct_runner/DirectRunnerLists.cpp  # file-local kStartPacing, trace
  daemon/two_engine/direct_runner/DirectRunnerProgress.cpp  # file-local hms, kRemoteInterval, kZeroRate, number
  daemon/two_engine/direct_runner/restore/DirectRunnerRestoreListing.cpp  # file-local numberOf, trace
  daemon/two_engine/controllers/InteractiveSessionLogs.cpp  # file-local trace
  daemon/two_engine/controllers/RestoreOperationController.cpp  # file-local kCodeRootUserFolder, upper
  daemon/two_engine/controllers/VersionRestoreController.cpp  # file-local hms, kCodeEncKeyPath, kCodeRootUserFolder, upper
  daemon/two_engine/controllers/VexloLocalOperationController.cpp  # file-local kCodeRootUserFolder, text, upper
  daemon/two_engine/controllers/VexloOperationController.cpp  # file-local kCodeApplicationUserDefault, kCodeRootUserFolder, text, upper
  daemon/two_engine/dual_engine/VexloOperationManagerDedup.cpp  # file-local kOnline, lowercase
  daemon/two_engine/dual_engine/VexloWifiZipBatches.cpp  # file-local kShortestLine
  monitor/core/AccountWebActions.cpp  # file-local numberOf, trace
  monitor/core/FileSyncMenu.cpp  # file-local trace
  monitor/core/controller/MessageSendingModule.cpp  # file-local trace, writeAll
  monitor/core/status/MonitorPeriphery.cpp  # file-local trace
  monitor/core/status/NotificationFeed.cpp  # file-local trace
  monitor/core/status/QuotaQueries.cpp  # file-local numberOf, trace
  monitor/core/SoftwareUpdate.cpp  # file-local trace
  monitor/core/controller/TarselMonitorController.cpp  # file-local trace
  monitor/core/controller/TarselMonitorControllerMenu.cpp  # file-local trace
  monitor/core/controller/TarselMonitorControllerMessages.cpp  # file-local trace
  monitor/core/controller/TarselMonitorControllerOperations.cpp  # file-local trace
  monitor/core/controller/TarselMonitorControllerStatus.cpp  # file-local trace
  monitor/core/controller/TarselMonitorControllerTooltip.cpp  # file-local trace
  monitor/core/controller/TarselMonitorControllerWeb.cpp  # file-local trace
  monitor/core/logs/LogManager.cpp  # file-local trace
  monitor/core/logs/LogViewController.cpp  # file-local lowerAscii
  monitor/core/logs/LogViewControllerActions.cpp  # file-local lastComponent, trace
  monitor/core/notification/DisplayController.cpp  # file-local trace
  monitor/core/notification/SyncNotice.cpp  # file-local trace
  monitor/core/preferences/NetworkViewController.cpp  # file-local member
  monitor/core/schedule/SchedulerFilePaths.cpp  # file-local entryFor
  monitor/core/schedule/TarselSchedulerController.cpp  # file-local trace
  monitor/core/schedule/TarselSchedulerControllerArea.cpp  # file-local fromDate, trace
  monitor/core/schedule/TarselSchedulerControllerSave.cpp  # file-local trace
  monitor/ui/windows/PeripheryWindows.cpp  # file-local q
  monitor/ui/windows/ProgressWindow.cpp  # file-local q
  monitor/ui/logs/LogViewWindow.cpp  # file-local q
  monitor/ui/notification/NoticePanels.cpp  # file-local q
  monitor/ui/notification/StatusNotificationWindow.cpp  # file-local q
  monitor/ui/preferences/AdvancePane.cpp  # file-local q
  monitor/ui/preferences/ExcludePane.cpp  # file-local q
  monitor/ui/preferences/NetworkPane.cpp  # file-local q
  monitor/ui/report/ErrorReportWindow.cpp  # file-local q
  monitor/ui/schedule/SchedulerWindow.cpp  # file-local q
  tests/foundation/http/ProxySupportURLConnection_test.cpp  # its tests derive from a file-local fixture: -Wsubobject-linkage outside the main file
  tests/foundation/process/TSCommandExcecuter_test.cpp  # file-local Args
  tests/foundation/process/TSRProcessLib_test.cpp  # file-local Args
  tests/foundation/process/TarselProcessLib_test.cpp  # file-local Args
  tests/foundation/utils/MVUtilityData_test.cpp  # file-local M, fromHex
  tests/foundation/utils/MVUtilityFiles_test.cpp  # file-local M
  tests/foundation/utils/MVUtilityKeyFiles_test.cpp  # file-local M
  tests/foundation/utils/MVUtilityNetwork_test.cpp  # file-local M
  tests/foundation/utils/MVUtilitySizes_test.cpp  # file-local M
  tests/foundation/utils/MVUtilitySystem_test.cpp  # file-local M
  tests/foundation/utils/MVUtilityTime_test.cpp  # file-local M
  tests/daemon/database/CleanupTable_test.cpp  # file-local kSet
  tests/daemon/database/DataBaseControllerChecksums_test.cpp  # file-local Rows, checksumRecord
  tests/daemon/database/DataBaseControllerJournal_test.cpp  # file-local Rows
  tests/daemon/database/DataBaseControllerRecords_test.cpp  # file-local Rows
  tests/daemon/database/DataBaseControllerRotationCache_test.cpp  # file-local Rows
  tests/daemon/database/DataBaseControllerStop_test.cpp  # file-local Rows
  tests/daemon/database/DatabaseAreas_test.cpp  # file-local Rows
  tests/daemon/database/DedupBatchTables_test.cpp  # file-local kSet
  tests/daemon/database/server/ServerDatabaseDownloadScheduler_test.cpp  # file-local Rows
  tests/daemon/database/server/ServerDatabasePagedDownloader_test.cpp  # file-local Rows
  tests/daemon/database/server/ServerDatabaseRegistry_test.cpp  # file-local Rows
  tests/daemon/database/server/TSServerDatabaseController_test.cpp  # file-local Rows
  tests/daemon/database/server/TSServerDatabaseUpdater_test.cpp  # file-local Rows
  tests/daemon/core/AccountRules_test.cpp  # file-local dict, where the others use the harness's test::dict
  tests/daemon/core/KeyCheckSums_test.cpp  # file-local kAccount
  tests/daemon/core/MessageDispatch_test.cpp  # file-local kUser
  tests/daemon/core/OperationCommands_test.cpp  # file-local toClientsOfAccount, toMonitors
  tests/daemon/core/Requests_test.cpp  # file-local kUser
  tests/daemon/operations/TarselCoreOperationErrorParserController_test.cpp  # file-local kTime
  tests/daemon/operations/TarselCoreOperationManager_test.cpp  # file-local fileText
  tests/daemon/operations/TarselUniversalErrorParserController_test.cpp  # file-local kTime
  tests/daemon/managers/Thumbnails_test.cpp  # file-local makeImage
  tests/daemon/managers/WifiWebDavTransfer_test.cpp  # file-local RecordingManager
  tests/daemon/schedule_logs/RootCancelReport_test.cpp  # file-local count
  tests/daemon/schedule_logs/SchedulePlan_test.cpp  # file-local kNow
  tests/daemon/remote/AdministratorChanges_test.cpp  # file-local dict
  tests/daemon/remote/BackupSetDocuments_test.cpp  # file-local Paths, dict
  tests/daemon/remote/BackupSetMerge_test.cpp  # file-local Paths
  tests/daemon/remote/BrowserDocumentPushes_test.cpp  # file-local dict
  tests/daemon/remote/BrowserMonitor_test.cpp  # file-local kServerSeconds
  tests/daemon/remote/ComputerRemoval_test.cpp  # file-local SentMessages
  tests/daemon/remote/ConsoleChannelParsing_test.cpp  # file-local dict
  tests/daemon/remote/ConsoleChannelRequests_test.cpp  # file-local dict
  tests/daemon/remote/PersistentStorageBackupSet_test.cpp  # file-local dict
  tests/daemon/remote/PersistentStorageSettings_test.cpp  # file-local dict
  tests/daemon/remote/RemoteAccess_test.cpp  # file-local NoMonitors
  tests/daemon/remote/ScheduleDocument_test.cpp  # file-local Days, WallTime
  tests/daemon/remote/ServerCopyQueue_test.cpp  # file-local dict
  tests/daemon/remote/SettingsDocument_test.cpp  # file-local dict
  tests/daemon/remote/WebSocketPropagation_test.cpp  # file-local dict
  tests/daemon/two_engine/DirectRunnerLists_test.cpp  # file-local FakeJob, Recorder
  tests/daemon/two_engine/DirectRunnerProgress_test.cpp  # file-local FakeJob, Job, Line, record
  tests/daemon/two_engine/DirectRunnerRsyncRun_test.cpp  # file-local MiB
  tests/daemon/two_engine/DirectRunner_test.cpp  # file-local FakeJob, Recorder
  tests/daemon/two_engine/EngineOutput_test.cpp  # file-local Engine
  tests/daemon/two_engine/EngineRuns_test.cpp  # file-local Args, Engine
  tests/daemon/two_engine/RsyncCommandLine_test.cpp  # file-local Args
  tests/daemon/two_engine/SetLists_test.cpp  # file-local Engine
  tests/daemon/two_engine/TwoEngineCommandLine_test.cpp  # file-local Args
  tests/daemon/two_engine/VersionRestoreCommandLine_test.cpp  # file-local Args
  tests/monitor/core/QuotaQueries_test.cpp  # file-local kAccount, which the monitor harness names too
  tests/monitor/core/StatusSurface_test.cpp  # file-local kSupport, kUsers, plist
  tests/monitor/core/preferences/ExcludeViewController_test.cpp  # file-local kAccount, which the monitor harness names too
  tests/monitor/core/logs/LogManager_test.cpp  # file-local Recorder
  tests/monitor/core/schedule/SchedulerStore_test.cpp  # file-local kFile
  tests/monitor/ui/SchedulerWindow_test.cpp  # file-local kFile
  tests/monitor/ui/StatusWindows_test.cpp  # file-local kSupport, kUsers
  tests/monitor/ui/TableViews_test.cpp  # file-local fillTree
  tests/programs/CoreOperationProgram_test.cpp  # file-local readAll
  tests/programs/DaemonWiring_test.cpp  # file-local readAll
  tests/programs/InteractiveBackupProgram_test.cpp  # file-local kAccount, readAll
  tests/programs/LocalDatabaseProgram_test.cpp  # file-local readAll
  tests/programs/RemoteWebSocketFlow_test.cpp  # file-local kMachine
  tests/programs/ScheduledJobsKeptApart_test.cpp  # file-local readAll
  tests/programs/UserRights_test.cpp  # file-local kAccount, readAll, writeAs
)
