// TarselDaemon: the root backup daemon. The entry sequence lives in
// foundation/program and the application in daemon/core so that both can be
// tested; this file is the composition root: it makes each platform service
// once and wires the layers, one call per layer (daemon/wiring), in the order
// they need each other.
#include <cstdlib>

#include "daemon/core/DaemonApplication.h"
#include "daemon/core/controller/DaemonControllerSlot.h"
#include "daemon/core/RequiredServices.h"
#include "daemon/database/sqlite/SqliteLibrary.h"
#include "daemon/wiring/CoreWiring.h"
#include "daemon/wiring/DaemonPlatform.h"
#include "daemon/wiring/DaemonRoot.h"
#include "daemon/wiring/DatabaseWiring.h"
#include "daemon/wiring/EnumerationWiring.h"
#include "daemon/wiring/OperationsWiring.h"
#include "daemon/wiring/RemoteWiring.h"
#include "daemon/wiring/ScheduleLogsWiring.h"
#include "daemon/wiring/TwoEngineWiring.h"
#include "foundation/logging/LogClock.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/program/ProgramEntry.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/users/UserDS.h"

namespace {

using namespace tarsel;

// The daemon's layers, each made by its wiring call and kept for the
// daemon's run.
struct DaemonLayers {
  SessionLogs logs;
  std::unique_ptr<DatabaseLayer> databases;
  EnumerationLayer enumeration;
  ScheduleLogsLayer schedule;
  OperationsLayer operations;
  TwoEngineLayer twoEngine;
  std::unique_ptr<RemoteLayer> remote;
  DaemonCoreServiceSet core;
};

DaemonApplicationPlatform applicationPlatform(const DaemonPlatform& p) {
  return {p.accounts, p.consoleUser, p.machine, p.powerSources, p.mounts, p.network, p.loginHistory};
}

// The application start, once a console user is there: the layers, each
// handed the ones below it; the daemon's services they carry go to the
// daemon controller.
int startDaemon(DaemonPlatform& platform, UserDS& registry, bool registryServicesSet, DaemonLayers& layers) {
  platform.openForRun();
  DaemonServices services;
  RequiredServices required;
  // The services made before the daemon controller reach it through this
  // slot; the controller binds itself at start-up.
  const auto controllerSlot = std::make_shared<DaemonControllerSlot>();
  services.controllerSlot = controllerSlot;
  // Without its services the registry knows no home, no console user and
  // no storage-server port.
  required.need(registryServicesSet, "UserDS.services");
  const DaemonRoot root{platform, registry, controllerSlot, required, &NotificationCenter::defaultCenter()};

  layers.logs = wireSessionLogs(root);
  layers.databases = wireDatabases(root, layers.logs);
  services.localDatabase = layers.databases->localDatabases.service;
  // The controller flushes the backed-up path collector through it at each job's end.
  required.need(services.localDatabase != nullptr, "DaemonServices.localDatabase");
  services.backupDatabase = layers.databases->backupDatabase;
  services.serverDatabase = layers.databases->serverDatabase;

  layers.enumeration = wireEnumeration(root, *layers.databases);
  services.enumeration = layers.enumeration.enumeration;
  services.continuousProtection = layers.enumeration.continuousProtection;

  layers.schedule = wireScheduleAndLogs(root, layers.logs, *layers.databases, layers.enumeration.runningOperations);
  layers.databases->machineDetails->bind(layers.schedule.machineDetails.get());
  services.scheduler = layers.schedule.scheduler;

  layers.operations = wireOperations(root, *layers.databases, layers.enumeration, layers.schedule);
  services.coreOperations = layers.operations.coreOperations;

  layers.twoEngine = wireTwoEngine(root, layers.logs, *layers.databases, layers.enumeration, layers.schedule);
  services.operationControllers = layers.twoEngine.operationControllers;
  services.directRunner = layers.twoEngine.directRunner;

  layers.remote = wireRemote(root, *layers.databases, layers.enumeration, layers.schedule, layers.operations);
  services.remoteAccess = layers.remote->access;

  layers.core = wireCore(root, services, *layers.databases, layers.enumeration, layers.operations, layers.twoEngine,
                         *layers.remote);
  // The program refuses to start while a required service is missing.
  if (!required.report()) return 1;
  return runDaemonApplication(std::move(services), applicationPlatform(platform), registry, platform.clock);
}

}  // namespace

int main(int argc, char** argv) {
  // SQLite's process-wide settings, before any thread opens a database.
  (void)sqlitelibrary::configure();
  // Each platform service, made once and handed down from here.
  DaemonPlatform platform;
  // The process-wide users of a clock: the main loop (and the loops threads
  // make for themselves) and the loggers' dates.
  RunLoop::setMainClock(&platform.clock);
  setLogClock(&platform.clock);
  // The program's one user registry, made with its services before anything
  // can ask for it and handed to every layer that needs it.
  const UserDS::Services registryServices =
      userRegistryServices(platform.accounts, platform.consoleUser, platform.machine);
  const bool registryServicesSet = registryServices.accounts && registryServices.consoleUser &&
                                   registryServices.machine && registryServices.notifications;
  UserDS registry(registryServices);
  DaemonLayers layers;
  setDaemonApplicationStart([&platform, &registry, registryServicesSet, &layers](int, char**) {
    return startDaemon(platform, registry, registryServicesSet, layers);
  });
  const DaemonEntryServices entry{*platform.consoleUser, platform.loginHistory.get(), platform.clock};
  // The daemon has no orderly shutdown: threads of its layers may still run
  // while the process ends, so std::exit leaves what this frame holds (the
  // platform, the registry, the layers) in place.
  std::exit(daemonMain(argc, argv, entry));
}
