# The tests that take longest, with what each took (seconds, on a busy
# machine: only their order matters). CTest starts tests in falling COST, so
# these start first, beside the many short ones, instead of forming the tail
# of a run on few cores; in a build tree that has run the tests before, a
# test without a COST here takes the times CTest recorded. A name that no
# longer exists is ignored. Keep the list to tests that take several seconds.
# The tests that drive a real Chromium stay out of it: the browser driver's
# own test (COST of its own) already starts first, and more Chromium sessions
# beside it on two cores can outrun the driver's step limits.
set(_dv_test_costs
  NodeCookbook.DownloadAndArchiveFailuresLeaveAFailedReceiptAndNoStaging 43
  SttAudioFiles.SignalPastThe32BitCountsIsRefused 42
  NodeCookbook.CapabilitiesStartStatusAndCancel 38
  SttAudioFiles.ContainersCodecsRatesAndChannels 27
  Journal.SnapshotSizeBoundOnWrite 17
  KimiProbe.MisbehavingServersGiveUnknown 13
  McpClient.LineLimitIsExactAndAnOversizeLineIsSkipped 11
  ConfigDocument.AWriterHoldingTheLockTooLongFailsTheEdit 11
  LogsCommand.FollowsTheWriterAcrossCuts 10
  CodexProbe.FloodAndLateRatesAndMissingTool 9
  SecretsInterrupted.StoreRecoversAsThePublishDecided 8
  ProtectedBrowserLogin.IdleSessionsExpireAndUsedOnesStay 8
  AcpPeer.OutgoingFrameLimitRefusesOnlyTheOversizedFrame 8
  AcpIdleRelease.WhatTheAgentSupportsDecides 8
  CookbookSupervisor.FloodsHangsAndCancellation 7
  UpdateProgram.SignatureRefusals 7
  UpdateProgram.ManifestRefusals 7
  NodeDecision.EightWaitAtMost 7
  AcpRoute.OversizedRepliesAndFailedJobsBecomeErrorsAndTheConnectionStays 7
  AcpRegistryFetch.FaultsGiveTheirTexts 7
  CookbookSupervisor.OutcomesOfEventsAndExitStatuses 6
  AcpTurnFrames.ALostLinkIsCaughtUpByReplayAndAcknowledged 6
  AcpTurnRun.AgentDyingMidTurnInterruptsAndTheNextGenerationResumes 5
  AcpTurnFrames.RefusalsCancelsRepeatsAndADyingAgent 5
  AcpTurnRun.AdmissionRefusalsGiveBackWhatTheyTook 5
  UsageLocate.EntryBoundAndSizeBound 6
  SecretsNative.StandardInputRules 6
  NodeRun.AFailedReconciliationIsReportedOnceAndTheNodeKeepsServing 6
  NodeRun.AConfigurationThatIsNotARegularFileIsAReadErrorAndTheNodeKeepsServing 6
  NodeCookbook.PythonStandInTimeoutsAndAStopMidStart 6
  UpdateProgram.ReplacesProgramServerAndLibrariesInOrder 5
  Pair.EndingsAndGarbageFromTheService 5
  Journal.SnapshotSizeBoundOnRead 5
  AcpPermissionPolicy.AllowAndDenyDecideAtOnce 5
  AcpPermissionAsk.FallbacksUnansweredUnheardAndFull 5
  AcpClientFiles.ReadsAndWritesThroughTheSdkAgent 5
  CookbookExtractor.RefusesUnsafeArchivesAndExtractsGoodOnes 4
  CookbookExtractor.ModesSizesCountsAndTheDescriptor 4
  UpdateProgram.UnsafeArchivesReplaceNothing 4
  UpdateProgram.NoTarLeavesTheStagedArchive 4
  ServiceInstall.UserUnitLineForLineWithEachLingerReport 4
  NodeSignals.HangupShutsDownAndLaterSignalsDoNotCutTheShutdownShort 4
  NodeRun.TouchingTheConfigurationReconcilesOnceAndTellsTheLink 4
  McpServer.ToolsAndResourcesThroughLocalServers 4
  McpServer.ReservedNamesOddFlagsAndOversizedResults 4
  McpRegistry.SyncKeepsRestartsStartsAndStops 4
  McpRegistry.ServersNeverSeeTheApiTokenUnlessConfigured 4
  McpPrivateChannel.LookupFeedAndStop 4
  McpOperations.ListingsCallsAndReads 4
  AcpStderr.DrainKeepsAtMostFourKibibytesOfALine 4
  AcpProfileSettingsToml.ParseDecisionsAgreeWithTomllib 4
)
while(_dv_test_costs)
  list(POP_FRONT _dv_test_costs _dv_name _dv_cost)
  set_tests_properties("${_dv_name}" PROPERTIES COST ${_dv_cost})
endwhile()
