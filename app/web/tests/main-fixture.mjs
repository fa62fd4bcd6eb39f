// A main page after the host's init call, with a settings object like the one the host builds.
import { openPage, js } from './harness.mjs';

export const REVISION = '0'.repeat(63) + '1';
export const REVISION_2 = '0'.repeat(63) + '2';

// The host's language and model catalogue as the init object carries it (the contract test checks
// this copy against the host's own).
export const CATALOGUE = {
    languages: [
        { code: 'zh', name: 'Mandarin Chinese + English', default_model: 'sensevoice', models: ['paraformer-zh', 'sensevoice', 'qwen3-asr-0.6b'] },
        { code: 'hi', name: 'हिन्दी (Hindi)', default_model: 'qwen3-asr-0.6b', models: ['qwen3-asr-0.6b'] },
        { code: 'en', name: 'English', default_model: 'parakeet-tdt-v3', models: ['sensevoice', 'parakeet-tdt-v3', 'qwen3-asr-0.6b'] },
        { code: 'ko', name: '한국어', default_model: 'sensevoice', models: [] },
        { code: 'ja', name: '日本語', default_model: 'sensevoice', models: [] },
        ...[['bg', 'Български'], ['hr', 'Hrvatski'], ['cs', 'Čeština'], ['da', 'Dansk'], ['nl', 'Nederlands'], ['et', 'Eesti'],
            ['fi', 'Suomi'], ['fr', 'Français'], ['de', 'Deutsch'], ['el', 'Ελληνικά'], ['hu', 'Magyar'], ['it', 'Italiano'],
            ['lv', 'Latviešu'], ['lt', 'Lietuvių'], ['mt', 'Malti'], ['pl', 'Polski'], ['pt', 'Português (Portugal)'],
            ['ro', 'Română'], ['sk', 'Slovenčina'], ['sl', 'Slovenščina'], ['es', 'Español'], ['sv', 'Svenska'],
            ['ru', 'Русский'], ['uk', 'Українська']]
            .map(([code, name]) => ({ code, name, default_model: 'parakeet-tdt-v3', models: [] })),
    ],
    models: [
        { id: 'parakeet-tdt-v3', name: 'Parakeet TDT v3 · auto-detects 25 languages', installable: true },
        { id: 'paraformer-zh', name: 'Paraformer · Mandarin Chinese + English', installable: false },
        { id: 'sensevoice', name: 'SenseVoice · Korean, Japanese, Chinese & English', installable: false },
        { id: 'qwen3-asr-0.6b', name: 'Qwen3-ASR 0.6B · Hindi + high-context multilingual', installable: false },
    ],
};

// The catalogue of a build that can install every model, for tests of choosing among models.
export const ALL_INSTALLABLE = { ...CATALOGUE, models: CATALOGUE.models.map(m => ({ ...m, installable: true })) };

// A completed meeting with notes and a transcript, and the meetings object that lists and opens it.
const NOW = 1700000000000;
export const SAMPLE_MEETING = {
    schema_version: 1, id: '1700000000000-1-1', title: 'Weekly product sync', language: 'en', created_at_ms: NOW, updated_at_ms: NOW,
    started_at_ms: NOW, ended_at_ms: NOW + 1800000, duration_ms: 1800000, status: 'completed',
    source: { kind: 'live', microphone: true, system_audio: true }, audio_retention: 'delete_after_transcription',
    speakers: [{ id: 'mic', label: 'Me', source: 'microphone' }, { id: 'sys-1', label: 'Speaker 1', source: 'system' }],
    bookmarks: [{ at_ms: 420000, label: 'Pricing question' }],
    summary: {
        overview: [{ segment_id: 1, at_ms: 0, text: 'Release planning for version 1.3.' }],
        decisions: [{ segment_id: 2, at_ms: 300000, text: 'Ship on Friday.' }],
        action_items: [{ text: 'Write the release notes', owner: 'Ana', due: 'Thursday', source: { segment_id: 3, at_ms: 600000, text: '' } }],
        open_questions: [{ text: 'Who runs the final test?', source: { segment_id: 4, at_ms: 900000, text: '' } }],
        generated_locally: true,
    },
    error: null,
    segments: [
        { id: 1, start_ms: 0, end_ms: 8000, speaker_id: 'mic', source: 'microphone', text: 'Let us plan the release.' },
        { id: 2, start_ms: 300000, end_ms: 306000, speaker_id: 'sys-1', source: 'system', text: 'I think Friday works.' },
    ],
};
export const SAMPLE_MEETINGS = {
    ready: true, active: false, transcribing: false, phase: 'idle', elapsed_ms: 0, detail: SAMPLE_MEETING, search: [], error: null, notice: null,
    meetings: [
        { id: SAMPLE_MEETING.id, title: SAMPLE_MEETING.title, created_at_ms: NOW, updated_at_ms: NOW, duration_ms: 1800000, status: 'completed', source: SAMPLE_MEETING.source, language: 'en', segment_count: 2 },
        { id: '1699990000000-1-1', title: 'Interview with Sam', created_at_ms: NOW - 10000000, updated_at_ms: NOW, duration_ms: 2520000, status: 'interrupted', source: SAMPLE_MEETING.source, language: 'en', segment_count: 40 },
    ],
};

export function initObject(overrides = {}) {
    return {
        autostart: false,
        catalogue: CATALOGUE,
        correction_window_ms: 8000,
        cue_sounds: true,
        data_mb: 1234,
        devices: [
            { selector: 'alsa_input.usb-mic', label: 'USB Microphone', legacy_name: 'USB Mic' },
            { selector: 'alsa_input.pci-analog', label: '', legacy_name: 'Built-in' },
        ],
        dict: [['colour', 'color'], ['teh', 'the']],
        dict_error: null,
        dict_revision: REVISION,
        hardware: { class: 'standard', memory_gib: 16, inference_cores: 8, recommendations: { zh: null, hi: null, en: 'parakeet-tdt-v3' } },
        ignored_meeting_apps: [],
        input_device: '',
        language: 'en',
        limits: { dictionary_rules: 512, dictionary_side_utf8_bytes: 16384, dictionary_document_bytes: 1048576, triggers_per_action: 32, input_device_utf8_bytes: 4096, config_token_utf8_bytes: 128, ui_language_utf8_bytes: 32, ignored_meeting_apps: 32, ipc_utf8_bytes: 4194304, meeting_app_key_utf8_bytes: 160 },
        live_caption: false,
        min_record_ms: 250,
        model: 'parakeet-tdt-v3',
        onboarded: true,
        os: 'linux',
        overlay_style: 'classic',
        panel: '',
        paste_insert: false,
        send: ['mouse_x1'],
        smart_meeting_reminders: true,
        system: 'CPU · 8 cores · 16 GB RAM · standard',
        talk: ['key:ControlRight'],
        talk_mode: 'hold',
        teach: [],
        ui_lang: 'auto',
        version: '1.2.1',
        ...overrides,
    };
}

export function statusObject(overrides = {}) {
    return {
        download: null,
        history: [],
        listening: false,
        meeting_active: false,
        meeting_transcribing: false,
        model: 'Parakeet TDT v3 · ready',
        onboarded: true,
        permissions_ok: true,
        ready: true,
        totals: { chars: 0, dictations: 0, words: 0 },
        update: null,
        update_check: null,
        ...overrides,
    };
}

// Opens the main page, delivers init (and a status unless told not to) and forgets "ready".
export async function openMain(options = {}) {
    const p = await openPage('main.html', options);
    await p.host(`window.quillsongInit(${js(initObject(options.init))})`);
    if (options.status !== false) await p.host(`window.quillsongStatus(${js(statusObject(options.status))})`);
    await p.clearSent();
    return p;
}

export const toastText = p => p.page.evaluate(() => {
    const t = document.getElementById('toast');
    return t.hidden ? null : t.textContent;
});

export const nav = (p, panel) => p.page.click(`.nav[data-panel="${panel}"]`);
