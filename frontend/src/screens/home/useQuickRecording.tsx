// Quick recording: after the one-time notice, make a "Quick recording" project and
// start recording at once when the audio setup is safe, else open the prepare screen.
import * as Checkbox from '@radix-ui/react-checkbox';
import { Check } from 'lucide-react';
import { useState } from 'react';
import { errorText, tracked } from '../../analytics';
import { call } from '../../bridge';
import { micIsHeadset, type SourceOption } from '../../lib/audio';
import type { ResearchBatchSummary } from '../../lib/projects';
import type { AppSettingsView } from '../../lib/speech';
import { dismissQuickNotice, quickNoticeDismissed } from '../../lib/storage';
import { ConfirmDialog } from '../../ui/Dialogs';
import { useNavigation } from '../../useNavigation';

export const quickProjectName = 'Quick recording';

export function createProject(name: string): Promise<ResearchBatchSummary> {
  return tracked('batch.create', { name_length: name.trim().length }, () =>
    call<ResearchBatchSummary>('CreateResearchBatch', name),
  );
}

export function useQuickRecording() {
  const { navigate } = useNavigation();
  const [noticeOpen, setNoticeOpen] = useState(false);
  const [dontShow, setDontShow] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const begin = async () => {
    setBusy(true);
    setError('');
    try {
      const [settings, sources] = await Promise.all([
        call<AppSettingsView | null>('GetAppSettings'),
        call<SourceOption[] | null>('ListAudioSources'),
      ]);
      const project = await createProject(quickProjectName);
      const base = { batchId: project.id, simpleMode: true, forceNew: true, researchBatchName: project.name };
      const ready = !!settings?.audioSource?.trim() && !micIsHeadset(sources ?? [], settings?.micSource ?? '');
      if (ready) {
        await tracked('recording.start', { research_batch_id: project.id, force_new: true }, () =>
          call('StartRecording', project.id, true),
        );
        navigate({ name: 'session', ...base });
      } else {
        navigate({ name: 'call-setup', ...base });
      }
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const start = () => {
    if (quickNoticeDismissed(localStorage)) void begin();
    else setNoticeOpen(true);
  };

  const notice = (
    <ConfirmDialog
      open={noticeOpen}
      onOpenChange={setNoticeOpen}
      title="Quick recording"
      description="This is a simple recording mode. It saves the audio without the project question list."
      cancelLabel="Back"
      confirmLabel="Continue recording"
      onConfirm={() => {
        if (dontShow) dismissQuickNotice(localStorage);
        void begin();
      }}
    >
      <label className="row">
        <Checkbox.Root className="checkbox" checked={dontShow} onCheckedChange={(v) => setDontShow(v === true)}>
          <Checkbox.Indicator>
            <Check size={12} aria-hidden />
          </Checkbox.Indicator>
        </Checkbox.Root>
        Do not show this again
      </label>
    </ConfirmDialog>
  );

  return { start, busy, error, notice };
}
