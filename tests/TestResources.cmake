# Processor shares, locks and costs of the tests, read by ctest after each
# test program's discovered tests (slate_test_resources in
# cmake/SlateTargets.cmake sets slate_program and includes this file).
#
# scripts/test runs two tests per processor, since most of them wait on
# timers, peers and daemons, and declares three "cpu" slots per processor (a
# third of a processor each; build-asan/test-resources.json). A test that
# keeps a processor busy for part of its run takes as many thirds as it
# uses (RESOURCE_GROUPS cpu:N): video coding, bulk transfers, long
# simulated runs, windows drawn under Xvfb. So the tests running at any
# moment never ask for more processors than there are, and a test that
# waits on the clock is not starved past its deadlines. A plain
# `ctest -j N` without the resource file counts no slots.
#
# The tests that need a quiet machine (real-time rates: audio samples and
# camera frames as they are produced, text typed and pointers dragged
# through the window, two hosts switched in one receiver) carry the label
# "quiet": scripts/test runs them first, on their own, one per processor,
# and those also marked RUN_SERIAL one at a time with nothing beside them;
# then every other test. Tests that share something on the machine hold a
# RESOURCE_LOCK named after it. COST orders the longest tests first on a
# fresh tree (ctest keeps measured costs after the first run).
#
#   slate_resources(PROGRAM REGEX PROPERTY VALUE...)
#
# sets the properties on every test of PROGRAM whose name matches REGEX.
# The programs that ctest runs a suite to a process (SLATE_SUITE_PROGRAMS in
# tests/CMakeLists.txt) have one test per suite, named "Suite.*": a line for
# them names whole suites.

function(slate_resources program regex)
  if(NOT program STREQUAL slate_program)
    return()
  endif()
  foreach(test IN LISTS ${program}_TESTS)
    if(test MATCHES "${regex}")
      set_tests_properties("${test}" PROPERTIES ${ARGN})
    endif()
  endforeach()
endfunction()

# Real-time rates, and two hosts switched in one receiver: with the whole
# suite running beside them these fell short of their rates or lost their
# first events. They wait far more than they work, so a few of them run
# together, with nothing else.
slate_resources(test_e2e
  "^(MicrophoneEndToEnd\\.|CameraEndToEnd\\.SyntheticCamera|CameraWindowEndToEnd\\.|CoworkEndToEnd|CoworkRemoteEndToEnd|CoworkLANWindow\\.)"
  LABELS quiet)
# Input typed and dragged through xdotool, the pictures a second the
# connection HUD reports, and the relay handed over to the LAN in the window
# (its colours read off the display): these keep a processor busy drawing
# every picture as it comes, and run alone.
set(slate_alone
  "^(KeyboardEndToEnd\\.|WindowEndToEnd\\.(DragWheel|TheConnectionHUD)|LANTakeoverWindow\\.)")
slate_resources(test_e2e "${slate_alone}" LABELS quiet RUN_SERIAL ON)

# One Avahi daemon pair at a time (tests/support/netns-avahi-lib.sh also
# takes a file lock): two starting and browsing at once slow each other past
# their waits.
slate_resources(test_platform_net "^AvahiAnnouncement\\." RESOURCE_LOCK avahi-daemons COST 60)
slate_resources(test_e2e "^LANLinkEndToEnd\\.TheAnnouncementCarries" RESOURCE_LOCK avahi-daemons COST 30)
slate_resources(test_e2e "^CoworkAnnouncementTest\\." RESOURCE_LOCK avahi-daemons COST 30)

# Windows under Xvfb with the receiver drawing and decoding.
# Typing and dragging through xdotool and counting camera frames lose
# events or fall short of their rates when the window is starved, so these
# take a processor or more.
slate_resources(test_e2e "^KeyboardEndToEnd\\." RESOURCE_GROUPS cpu:4 COST 60)
# The receiver and the sample host through the relay and then the direct
# path, about 35 s each, in a namespace of their own whose nftables rules
# they change. They count the key-frame requests the move costs, so the
# host streams small pictures that a loaded receiver still decodes in time.
slate_resources(test_e2e "RelayUpgradePrograms" RESOURCE_GROUPS cpu:2 COST 400)
# The same behind two NAT routers of the test bed (five namespaces, two
# STUN responders and a relay of their own each): 5 s when the session
# opens directly, 25 to 50 s through an upgrade round.
slate_resources(test_e2e "^Nats/NatUpgrade" RESOURCE_GROUPS cpu:2 COST 50)
# The natrouter in front of the receiver (cpu:2 from the line above; a
# second RESOURCE_GROUPS would add a second group): the plain run waits out
# a failed round (about a minute); the punch run takes 40 s, and up to four
# runs when the probe's guesses miss.
slate_resources(test_e2e "^Nats/NatUpgradeSequential" COST 90 TIMEOUT 600)
slate_resources(test_e2e "^(CameraWindowEndToEnd|ScannerWindow)\\." RESOURCE_GROUPS cpu:4 COST 60)
slate_resources(test_e2e
  "^(WindowEndToEnd|HelpAndLifecycleWindow|DirectionWindowsEndToEnd|ComputersListWindow|ShortWindowEndToEnd|AudioPanelWindowEndToEnd|RemotePairingWindow|ManagedHostWindow|CoworkWindow)\\."
  RESOURCE_GROUPS cpu:3 COST 30)
# Two sample hosts streaming into one receiver; the relay sessions.
slate_resources(test_e2e "^Cowork(Remote)?EndToEnd" RESOURCE_GROUPS cpu:3 COST 30)
slate_resources(test_e2e "^(ManagedHostEndToEnd|RemotePairingEndToEnd|RemotePairingProgram)\\." RESOURCE_GROUPS cpu:2 COST 20)
# A saved computer's relay session across background and foreground: 20 to
# 30 s each; the run that waits out the background budget takes 50 s.
slate_resources(test_e2e "^(ManagedHostContinuity|Ends/ManagedHostRetired)\\." RESOURCE_GROUPS cpu:2 COST 30)
slate_resources(test_e2e "^Ends/ManagedHostRetired\\..*/BudgetRunsOut" COST 60)
# A relay session handed over to the LAN; each runs 25 to 45 s.
slate_resources(test_e2e "^(LANTakeoverEndToEnd|LANTakeoverNeverUsedPairing|HostSystems/LANWhileRemoteDials)\\." RESOURCE_GROUPS cpu:2 COST 45)
# Two hosts on the LAN route in one window, their colours read off the
# display after each switch, and a 14-second silence (quiet, above).
slate_resources(test_e2e "^CoworkLANWindow\\." RESOURCE_GROUPS cpu:3 COST 60)
# The receiver's window and a sample host in namespaces: the direct path,
# then the relay after the router drops UDP; runs about 40 s.
slate_resources(test_e2e "^DirectPathNamespaces\\." RESOURCE_GROUPS cpu:3 COST 60)
# Paired on the LAN, then shown through the relay from behind the NAT test
# bed's other router: the host's direct attempt runs out first (about 15 s).
slate_resources(test_e2e "^AwayFromHome\\." RESOURCE_GROUPS cpu:2 COST 40)
slate_resources(test_account "^AccountWindow\\." RESOURCE_GROUPS cpu:4 COST 10)
# A receiver, a sample host and the NAT test bed's routers in namespaces.
slate_resources(test_e2e "^Nats/NatExtraCandidates" RESOURCE_GROUPS cpu:2 COST 50)
# The receiver with two sample hosts (and the relay, the account service).
slate_resources(test_e2e "^(CoworkPreparedComputerTest|CoworkMeteredEndToEndTest|CoworkLANPreferenceTest)\\."
  RESOURCE_GROUPS cpu:3 COST 30)
slate_resources(test_platform_ui "^WindowDemo\\." RESOURCE_GROUPS cpu:1)
# Long waits without much work.
slate_resources(test_e2e "^(AudioEndToEnd|ContinuityEndToEnd|VideoEndToEnd|LANLinkEndToEnd)\\." COST 20)

# Our WebRTC stack: bulk transfers through DTLS and SCTP on both ends.
slate_resources(test_p2p_ice_interop "^Peers/Interop\\." RESOURCE_GROUPS cpu:2 COST 20)
slate_resources(test_p2p_ice_interop "^InteropRefusals\\." RESOURCE_GROUPS cpu:2 COST 20)
slate_resources(test_p2p_ice_interop "^Peers/DirectPeerInterop\\." RESOURCE_GROUPS cpu:2 COST 10)
# Four peers and responders in namespaces; the hard stage reads a router's
# counter without pause.
slate_resources(test_p2p_ice_interop "^RegularPunch\\." RESOURCE_GROUPS cpu:2 COST 10)
slate_resources(test_p2p_ice "^Connection\\." RESOURCE_GROUPS cpu:3)
# Punching through NAT namespaces: eight-second windows, little work.
slate_resources(test_punch_netns "^PunchNat\\." COST 15)

# Video decoding and long simulated clocks.
slate_resources(test_platform_video "^DisplayLayer\\." RESOURCE_GROUPS cpu:2 COST 15)
slate_resources(test_streams "^H264StreamDecode\\." RESOURCE_GROUPS cpu:2)
slate_resources(test_media "^(MediaControllerClock|SpeakerClockFeedback)\\." RESOURCE_GROUPS cpu:3 COST 10)

# The relay with every knob: TLS both ways, megabytes through it.
slate_resources(test_relay "^Knobs/HarmlessRelayKnob\\." RESOURCE_GROUPS cpu:2)
slate_resources(test_relay "^SecureRelayClientTest\\.BothRolesAuthenticateAndMove" RESOURCE_GROUPS cpu:1)
# Two remote sessions streaming a byte pattern both ways through the relay
# and then the direct path, under encryption, for about 20 s each.
slate_resources(test_relay "RelayUpgradeEndToEnd\\.|RelayUpgradeAbort\\." RESOURCE_GROUPS cpu:2)
slate_resources(test_relay_netns "^RelayUpgradeUnblocked\\." RESOURCE_GROUPS cpu:2)

# Of the quiet tests, those that run alone go first, one after another: ctest
# starts such a test only when no other test runs, so one left for later
# waits for the slowest test still running, with the processors idle. Set
# last, so that no cost above replaces it.
slate_resources(test_e2e "${slate_alone}" COST 1000)
