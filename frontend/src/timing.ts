// How often the screens ask the application again, and how long messages stay.
export const timing = {
  livePollMs: 750,
  projectPollMs: 1500,
  capturePollMs: 1000,
  // A page landing on the live session gives up on a look-up after this and asks again.
  landingLookupMs: 5000,
  sttTestPollMs: 1000,
  elapsedTickMs: 1000,
  playbackPollMs: 400,
  noticeToastMs: 6000,
  settingsSavedMs: 3500,
  // The account check gives up waiting well before the cloud client's own limit.
  accountCheckTimeoutMs: 8000,
  finalizingTranscriptMs: 30000,
  // Search asks once typing pauses this long.
  searchTypingPauseMs: 200,
} as const;
