// The page's one mutable state. Every panel module reads and writes it here, so what the page
// holds between host calls is in one place.

// Limits the host may lower or raise in the init object.
export const LIMITS = {
  dictionary_rules: 512,
  dictionary_side_utf8_bytes: 16384,
  dictionary_document_bytes: 1048576,
  triggers_per_action: 32,
  ipc_utf8_bytes: 4194304,
};
export const LIMIT_NAMES = Object.keys(LIMITS);

export function defaultMeetings() {
  return { ready: false, active: false, transcribing: false, meetings: [], detail: null, search: [] };
}

export const state = {
  // The settings as the page shows them, plus the init object's machine members.
  cfg: {
    talk: ['mouse_x2'], send: ['mouse_x1'], teach: [], language: 'auto', model: '', input_device: '',
    live_caption: false, paste_insert: false, autostart: false, correction_window_ms: 8000, cue_sounds: true,
    min_record_ms: 250,
  },
  // The settings save protocol: what the host last confirmed and the requests it has not answered.
  confirmedCfg: null,
  saveTimer: null,
  configRequestSeq: 0,
  configLatest: null,
  configRequests: new Map(),

  // The dictionary: the rules, the revision they were read at, and the one save in flight.
  dict: [],
  dictRevision: null,
  // The list the host last confirmed as the file's, at dictRevision: the page's own edits are
  // what dict holds beyond it.
  dictBase: [],
  dictInFlight: null,
  dictSaveQueued: false,
  dictRequestSeq: 0,
  // The save the page stopped waiting for ({id, snapshot}): its late answer, or a conflict that
  // shows the host wrote it, still brings the new revision.
  dictUnanswered: null,
  // The list here holds edits the host has not confirmed since a save was given up, or made
  // before the rules were read: an answer to another page's save must not replace it.
  dictDirty: false,
  // The init came without the rules, which the host is still reading: an edit waits for them.
  dictPending: false,

  // Trigger capture: the list a capture is armed for, and the note each list shows instead of chips.
  pageCaptureWhich: null,
  listNotes: {},

  teach: { mode: 'manual', changes: [], timer: null, open: false },
  meetings: defaultMeetings(),
  meetingClock: null,
  searchTimer: null,
  reminderCandidate: null,
  historyItems: [],
  lastStatus: {},
  lastAnnouncement: '',
  // The sequence number of the failed model last shown, null when none.
  retryShownSequence: null,
  updateOffer: null,
  langNoteTimer: null,
  savedTipTimer: null,
  toastTimer: null,
  purgeTimer: null,
  closeUsed: false,
  copySeq: 0,
  copyButtons: new Map(),
  tour: null,
  currentLang: 'en',
  langApplied: false,
};
