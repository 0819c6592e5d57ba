// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { connected, fakeApp, screenHarness } from '../../testing/harness';

const stored = {
  audioSource: '@DEFAULT_SYSTEM@',
  micSource: '',
  sttModel: 'universal-streaming-multilingual',
  maxSpeakers: 0,
  eotConfidence: 0.5,
  minTurnSilenceMs: 600,
  maxTurnSilenceMs: 1500,
  autoTuneDiff: {
    baseline: { sttModel: 'universal-streaming-multilingual', maxSpeakers: 0, eotConfidence: 0.55, minTurnSilenceMs: 450, maxTurnSilenceMs: 1500 },
    current: { sttModel: 'universal-streaming-multilingual', maxSpeakers: 0, eotConfidence: 0.5, minTurnSilenceMs: 600, maxTurnSilenceMs: 1500 },
    reason: 'early_commits',
  },
};

describe('settings screen', () => {
  const render = screenHarness();

  it('shows the auto-tune difference, saves with a confirmation that goes away, and reports a refused save', async () => {
    let refuse = '';
    const app = fakeApp({
      ...connected,
      AppVersion: () => '0.1.9',
      GetAppSettings: () => stored,
      ListAudioSources: () => [],
      SaveAppSettings: () => {
        if (refuse) throw new Error(refuse);
        return null;
      },
    });
    const view = await render({ name: 'settings' });
    await view.settle();
    const card = view.container.querySelector('[data-testid="auto-tune-card"]')!;
    expect(card.textContent).toContain('Auto-tuned during last call');
    expect(card.textContent).toContain('450 ms → 600 ms (+150 ms)');
    expect(view.text()).toContain('Custom'); // tuned values sit on no slider step
    expect(view.container.querySelector('[data-testid="settings-version"]')?.textContent).toContain('v0.1.9');

    await view.click('Save settings');
    await view.settle();
    expect(view.text()).toContain('Settings saved successfully.');
    expect(app.tracked('settings.saved')).toEqual([{ ok: true }]);
    await act(() => vi.advanceTimersByTimeAsync(3500));
    expect(view.text()).not.toContain('Settings saved successfully.');

    refuse = 'min turn silence cannot exceed max turn silence';
    await view.click('Save settings');
    await view.settle();
    expect(view.text()).toContain('Could not save settings: min turn silence cannot exceed max turn silence');
  });

  it('exports diagnostics and says where the file went; a missing operation says so plainly', async () => {
    const app = fakeApp({ ...connected, GetAppSettings: () => stored, ListAudioSources: () => [], ExportLogsBundle: () => '/home/u/Downloads/velmora-diagnostics.zip' });
    const view = await render({ name: 'settings' });
    await view.settle();
    await view.click('Save diagnostics (zip)…');
    await view.settle();
    expect(view.text()).toContain('Diagnostics saved to /home/u/Downloads/velmora-diagnostics.zip');
    expect(app.tracked('logs.export_file')).toEqual([{ ok: true }]);
    await view.click('Copy to clipboard');
    await view.settle();
    expect(view.text()).toContain('GetLogsBundleText is not available yet');
  });
});
