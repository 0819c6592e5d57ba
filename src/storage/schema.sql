-- The layout of the database shared by the app and the research worker. Every
-- statement is idempotent; the script runs whole at each schema initialisation.
-- Indexes on columns that older databases gain only through the upgrade
-- sequence are created there, not here.
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS research_batches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  interview_goal INTEGER NOT NULL DEFAULT 0,
  core_folder_id TEXT,
  core_description TEXT,
  core_created_at TEXT,
  core_updated_at TEXT,
  deleted_at TEXT,
  sync_state TEXT NOT NULL DEFAULT 'unsynced',
  sync_error TEXT,
  question_pack_json TEXT NOT NULL DEFAULT '[]',
  question_pack_version INTEGER NOT NULL DEFAULT 0,
  guide_json TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX IF NOT EXISTS research_batches_updated_idx ON research_batches(updated_at);

CREATE TABLE IF NOT EXISTS calls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  research_batch_id INTEGER REFERENCES research_batches(id) ON DELETE SET NULL,
  name TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  recording_only INTEGER NOT NULL DEFAULT 0,
  schema_version INTEGER NOT NULL DEFAULT 1,
  profile_json TEXT NOT NULL DEFAULT '{}',
  transcript TEXT,
  audio_path TEXT,
  transcript_finalized_at TEXT,
  last_applied_batch_id TEXT,
  probe_regenerate_hypothesis_id INTEGER,
  session_summary TEXT NOT NULL DEFAULT '',
  choice_slate_json TEXT,
  choice_slate_batch_id TEXT,
  selected_hypothesis_id INTEGER,
  paused_system_probe_id INTEGER REFERENCES probes(id),
  speaker_status TEXT NOT NULL DEFAULT 'unconfirmed',
  respondent_speaker_id TEXT,
  stt_language TEXT NOT NULL DEFAULT 'en',
  fast_forward_count INTEGER NOT NULL DEFAULT 0,
  worker_alive_at TEXT,
  live_source_id TEXT,
  core_interview_id TEXT,
  core_web_url TEXT,
  sync_state TEXT NOT NULL DEFAULT 'unsynced',
  sync_error TEXT,
  call_questions_json TEXT NOT NULL DEFAULT '[]',
  started_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ended_at TEXT,
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  guide_json TEXT NOT NULL DEFAULT '',
  guide_block_index INTEGER NOT NULL DEFAULT 0,
  guide_question_index INTEGER NOT NULL DEFAULT -1
);
CREATE INDEX IF NOT EXISTS calls_status_idx ON calls(status);
CREATE INDEX IF NOT EXISTS calls_updated_idx ON calls(updated_at);

CREATE TABLE IF NOT EXISTS batches (
  id TEXT PRIMARY KEY,
  text TEXT NOT NULL,
  call_id INTEGER REFERENCES calls(id) ON DELETE CASCADE,
  speaker_id TEXT,
  speaker_role TEXT NOT NULL DEFAULT 'unknown',
  speaker_confidence REAL,
  speaker_source TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX IF NOT EXISTS batches_created_idx ON batches(created_at);

CREATE TABLE IF NOT EXISTS speaker_names (
  call_id INTEGER NOT NULL REFERENCES calls(id) ON DELETE CASCADE,
  speaker_label TEXT NOT NULL,
  display_name TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  PRIMARY KEY (call_id, speaker_label)
);

CREATE TABLE IF NOT EXISTS hypotheses (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  call_id INTEGER NOT NULL REFERENCES calls(id) ON DELETE CASCADE,
  batch_hypothesis_id INTEGER REFERENCES batch_hypotheses(id) ON DELETE SET NULL,
  text TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 5,
  score REAL NOT NULL DEFAULT 0.0,
  status TEXT NOT NULL DEFAULT 'open',
  evidence_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX IF NOT EXISTS hypotheses_call_idx ON hypotheses(call_id);
CREATE INDEX IF NOT EXISTS hypotheses_status_idx ON hypotheses(status);

CREATE TABLE IF NOT EXISTS batch_hypotheses (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  research_batch_id INTEGER NOT NULL REFERENCES research_batches(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 5,
  score REAL NOT NULL DEFAULT 0.0,
  status TEXT NOT NULL DEFAULT 'open',
  evidence_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX IF NOT EXISTS batch_hypotheses_batch_idx ON batch_hypotheses(research_batch_id);
CREATE INDEX IF NOT EXISTS batch_hypotheses_status_idx ON batch_hypotheses(status);

CREATE TABLE IF NOT EXISTS probes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  call_id INTEGER NOT NULL REFERENCES calls(id) ON DELETE CASCADE,
  hypothesis_id INTEGER REFERENCES hypotheses(id) ON DELETE CASCADE,
  source TEXT NOT NULL DEFAULT 'system' CHECK (source IN ('system', 'custom')),
  text TEXT NOT NULL,
  rationale TEXT NOT NULL DEFAULT '',
  importance REAL NOT NULL DEFAULT 0.5,
  probe_group_id TEXT,
  variant_index INTEGER NOT NULL DEFAULT 0,
  validation_status TEXT NOT NULL DEFAULT 'valid',
  validation_reason TEXT,
  rung_index INTEGER NOT NULL DEFAULT 0,
  parent_probe_id INTEGER REFERENCES probes(id),
  status TEXT NOT NULL DEFAULT 'pending',
  asked_in_batch_id TEXT,
  committed_at TEXT,
  committed_in_batch_id TEXT,
  manual_answer_at TEXT,
  answered_in_batch_id TEXT,
  answered_at TEXT,
  answered_via TEXT,
  answer_confidence REAL,
  last_scored_batch_id TEXT,
  scoring_rounds INTEGER NOT NULL DEFAULT 0,
  dismissed_reason TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX IF NOT EXISTS probes_hypothesis_idx ON probes(hypothesis_id);
CREATE INDEX IF NOT EXISTS probes_status_idx ON probes(call_id, status);

CREATE TABLE IF NOT EXISTS hypothesis_evidence (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  hypothesis_id INTEGER NOT NULL REFERENCES hypotheses(id) ON DELETE CASCADE,
  probe_id INTEGER REFERENCES probes(id) ON DELETE SET NULL,
  batch_id TEXT NOT NULL,
  quote TEXT NOT NULL,
  delta REAL NOT NULL,
  reasoning TEXT NOT NULL,
  score_before REAL NOT NULL,
  score_after REAL NOT NULL,
  saved INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX IF NOT EXISTS evidence_hypothesis_idx ON hypothesis_evidence(hypothesis_id, created_at);
CREATE INDEX IF NOT EXISTS evidence_probe_idx ON hypothesis_evidence(probe_id);

CREATE TABLE IF NOT EXISTS app_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  audio_source TEXT,
  mic_source TEXT,
  stt_model TEXT,
  max_speakers INTEGER,
  stt_eot_confidence REAL,
  stt_min_turn_silence_ms INTEGER,
  stt_max_turn_silence_ms INTEGER,
  stt_manual_baseline_json TEXT,
  stt_last_auto_tune_json TEXT,
  velmora_target TEXT NOT NULL DEFAULT 'prod',
  export_dir TEXT,
  reduce_echo INTEGER,
  analytics_subject_id TEXT,
  experiment_assignments_json TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE IF NOT EXISTS ui_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  event TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  call_id INTEGER,
  session_id INTEGER,
  research_batch_id INTEGER,
  props_json TEXT NOT NULL DEFAULT '{}',
  experiments_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS ui_events_call_time_idx ON ui_events(call_id, time);
CREATE INDEX IF NOT EXISTS ui_events_subject_time_idx ON ui_events(subject_id, time);
CREATE INDEX IF NOT EXISTS ui_events_event_idx ON ui_events(event, time);

CREATE TABLE IF NOT EXISTS core_sync_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  status TEXT NOT NULL DEFAULT 'idle',
  last_success_at TEXT,
  last_attempt_at TEXT,
  interview_offset INTEGER NOT NULL DEFAULT 0,
  interview_total INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

-- Where each transcript line is heard in its call's recording: ms from the first
-- sample of the call's first run (a resumed call's runs count on). Kept beside
-- batches, whose layout the research worker shares.
CREATE TABLE IF NOT EXISTS transcript_line_offsets (
  batch_id TEXT PRIMARY KEY REFERENCES batches(id) ON DELETE CASCADE,
  call_id INTEGER NOT NULL REFERENCES calls(id) ON DELETE CASCADE,
  offset_ms INTEGER NOT NULL
);

-- Moments the researcher marked during a call, and the notes kept with it.
CREATE TABLE IF NOT EXISTS call_marks (
  id INTEGER PRIMARY KEY,
  call_id INTEGER NOT NULL REFERENCES calls(id) ON DELETE CASCADE,
  offset_ms INTEGER NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS call_marks_call_idx ON call_marks(call_id, offset_ms);

-- Stretches a researcher took off the record: nothing was recorded or transcribed
-- from paused_at to resumed_at, and offset_ms is where the recording resumes.
CREATE TABLE IF NOT EXISTS call_pauses (
  id INTEGER PRIMARY KEY,
  call_id INTEGER NOT NULL REFERENCES calls(id) ON DELETE CASCADE,
  offset_ms INTEGER NOT NULL,
  paused_at TEXT NOT NULL,
  resumed_at TEXT
);
CREATE INDEX IF NOT EXISTS call_pauses_call_idx ON call_pauses(call_id, offset_ms);

-- How much audio a call's recording holds (ms), set when the call ends: the length
-- the screens show, with no need to probe the file.
CREATE TABLE IF NOT EXISTS call_recorded_time (
  call_id INTEGER PRIMARY KEY REFERENCES calls(id) ON DELETE CASCADE,
  recorded_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS call_notes (
  call_id INTEGER PRIMARY KEY REFERENCES calls(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
