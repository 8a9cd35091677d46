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
  NodeSpeech.ASigtermDuringAJobEndsTheNodeAndTheJobResumesAtTheNextStart 41
  NodeCookbook.CapabilitiesStartStatusAndCancel 38
  CookbookSupervisor.OutcomesOfEventsAndExitStatuses 21
  CookbookExtractor.RefusesUnsafeArchivesAndExtractsGoodOnes 21
  CookbookExtractor.ModesSizesCountsAndTheDescriptor 21
  Journal.SnapshotSizeBoundOnWrite 17
  SecretsInterrupted.StoreRecoversAsThePublishDecided 17
  UpdateProgram.SignatureRefusals 15
  KimiProbe.MisbehavingServersGiveUnknown 13
  McpClient.LineLimitIsExactAndAnOversizeLineIsSkipped 13
  AcpReconcile.MisconfiguredFailedStartAndProfileRefusal 13
  ConfigDocument.AWriterHoldingTheLockTooLongFailsTheEdit 11
  LogsCommand.FollowsTheWriterAcrossCuts 10
  CodexProbe.FloodAndLateRatesAndMissingTool 9
  ProtectedBrowserLogin.IdleSessionsExpireAndUsedOnesStay 9
  UpdateProgram.ManifestRefusals 9
  SecretsNative.StandardInputRules 9
  McpServer.ToolsAndResourcesThroughLocalServers 9
  AcpReconcile.ShutdownAllSettlesRetiringBesideRunningAndRaces 9
  AcpConfigFrames.ManagementFramesEditTheConfiguration 8
  AcpPeer.OutgoingFrameLimitRefusesOnlyTheOversizedFrame 8
  AcpIdleRelease.WhatTheAgentSupportsDecides 8
  UsageLocate.EntryBoundAndSizeBound 8
  UpdateProgram.UnsafeArchivesReplaceNothing 8
  AcpAgentGeneration.FailedLaunchesLeaveNothing 8
  AcpReconcile.PassStartsKeepsReplacesAndStops 8
  SttDiarizer.StreamingOnlyServesEveryRequest 8
  SttDiarizer.ClusteringEngineOnAGeneratedPair 8
  CookbookSupervisor.FloodsHangsAndCancellation 7
  NodeDecision.EightWaitAtMost 7
  AcpRoute.OversizedRepliesAndFailedJobsBecomeErrorsAndTheConnectionStays 7
  AcpRegistryFetch.FaultsGiveTheirTexts 7
  AcpTurnFrames.ALostLinkIsCaughtUpByReplayAndAcknowledged 6
  AcpTurnRun.AgentDyingMidTurnInterruptsAndTheNextGenerationResumes 5
  AcpTurnFrames.RefusalsCancelsRepeatsAndADyingAgent 5
  AcpTurnRun.AdmissionRefusalsGiveBackWhatTheyTook 5
  McpServer.ReservedNamesOddFlagsAndOversizedResults 7
  SttDiarizer.PreferencesAndAbsentSets 7
  SttDiarizer.LoadFailuresAreWarnedAndJoined 7
  SttDiarizer.FailingStreamingEngineFallsBackToClustering 7
  SttDiarizeNemotron.MatchesTheNumpyReferenceFrameByFrame 7
  AcpConfigFrames.ListAndCatalog 7
  NodeSpeech.AJobLeftRunningResumesFromItsCheckpointsAndAnUnreadableOneBlocksNothing 7
  SilentPeerNode.TheLinkServesWhileLogindIsAskedAboutLinger 10
  SilentKeychainToken.ASignalEndsTheNodeWhileTheTokenIsRead 7
  SilentKeychainLaunch.ASignalEndsTheNodeWhileAServerWaits 7
  SilentKeychainLaunch.ASignalEndsTheNodeWhileAnAgentWaits 7
  NodeRun.AFailedReconciliationIsReportedOnceAndTheNodeKeepsServing 6
  NodeRun.AConfigurationThatIsNotARegularFileIsAReadErrorAndTheNodeKeepsServing 6
  NodeCookbook.PythonStandInTimeoutsAndAStopMidStart 6
  McpRegistry.SyncKeepsRestartsStartsAndStops 6
  AcpAgentGeneration.LaunchReadsTheHandshake 6
  AcpReconcile.StubbornGroupIsEscalatedAndRetired 6
  AcpReconcile.StopTransitions 6
  ProtectedBrowserLogin.UnconfirmedClosesStopTheDriverFirst 6
  AgentCommands.CreateUpdateListRemove 6
  AcpNode.SweepsStartsReportsFollowsEditsAndStops 6
  NodeSpeech.LoadsTheModelAnnouncesItAndTranscribesASubmittedFile 6
  UpdateProgram.ReplacesProgramServerAndLibrariesInOrder 5
  Pair.EndingsAndGarbageFromTheService 5
  Journal.SnapshotSizeBoundOnRead 5
  AcpPermissionPolicy.AllowAndDenyDecideAtOnce 5
  AcpOptionsCommand.FailuresPrintNoListing 5
  AcpPermissionAsk.FallbacksUnansweredUnheardAndFull 5
  AcpClientFiles.ReadsAndWritesThroughTheSdkAgent 5
  ServiceInstall.UserUnitLineForLineWithEachLingerReport 5
  NodeSignals.HangupShutsDownAndLaterSignalsDoNotCutTheShutdownShort 5
  McpRegistry.ServersNeverSeeTheApiTokenUnlessConfigured 5
  McpOperations.ListingsCallsAndReads 5
  AcpAgentGeneration.StopRetiresAStubbornGroupOnce 5
  AcpReconcile.CrashIsRestartedAfterTheBackoff 5
  CookbookSupervisor.OneKitAtATime 5
  SttAudioFiles.ResamplerGetsTheRateCutoffZerosAndFlush 5
  SttEngineReal.GeneratedTransducerDecodesDeterministically 5
  SttEngineReal.ToolkitRefusals 5
  SttVadReal.CutsFallInThePauses 5
  UpdateProgram.NoTarLeavesTheStagedArchive 4
  NodeRun.TouchingTheConfigurationReconcilesOnceAndTellsTheLink 4
  McpPrivateChannel.LookupFeedAndStop 4
  AcpStderr.DrainKeepsAtMostFourKibibytesOfALine 4
  AcpProfileSettingsToml.ParseDecisionsAgreeWithTomllib 4
  AcpAgentSessions.RestoreAfterTheAgentWasKilled 4
  AcpPromptWait.TheAnswerEndsTheWait 4
  McpOperations.TimeOutsStopTheInstanceBeforeAnswering 4
  ProtectedBrowserLogin.RefusalsLeaveNoSession 4
  SttAudioFiles.StereoHalfAndZeroIsAQuarter 4
  SttDiarizeNemotron.LoadsAndLogsTheRuntime 4
  SttDiarizeNemotron.FrameCountsAtTheEdges 4
  SttDiarizeNemotron.BrokenGraphsAndConstants 4
  SttJsonTextFloat.ShortestDigitsAgreeWithNumpy 4
  SecretsInterrupted.RemovalRecoversAsThePublishDecided 4
  StatusReport.DamagedOrHostileLiveRecords 4
)
while(_dv_test_costs)
  list(POP_FRONT _dv_test_costs _dv_name _dv_cost)
  set_tests_properties("${_dv_name}" PROPERTIES COST ${_dv_cost})
endwhile()

# Tests whose real work, or their own bounded waits on it, may on a loaded
# machine run past the per-test limit of a run (scripts/test: 300 s), with
# that limit: they end as soon as the work is done, so a quiet machine pays
# nothing.
set(_dv_test_timeouts
  NodeSpeech.ASigtermDuringAJobEndsTheNodeAndTheJobResumesAtTheNextStart 900
  AcpConfigFrames.ManagementFramesEditTheConfiguration 600
  SttAudioFiles.SignalPastThe32BitCountsIsRefused 900
)
while(_dv_test_timeouts)
  list(POP_FRONT _dv_test_timeouts _dv_name _dv_timeout)
  set_tests_properties("${_dv_name}" PROPERTIES TIMEOUT ${_dv_timeout})
endwhile()

# The tests that drive a real Chromium run one at a time: two browsers
# starting beside each other on two busy cores can outrun a driver call.
foreach(_dv_name ProtectedBrowserE2E.LoginActionCloseAndAliasEdit SecretsBrowser.LoginThenActionPrintsTheActionsResult
                 SecretsBrowser.FailedLoginAttemptsNoActionAndLeavesNothingRunning)
  set_tests_properties("${_dv_name}" PROPERTIES RESOURCE_LOCK chromium)
endforeach()
