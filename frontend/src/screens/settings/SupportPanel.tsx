// Support: a message composed in the user's mail program, and the logs as text or
// as a diagnostics archive.
import { ClipboardCopy, FileArchive, Mail } from 'lucide-react';
import { useState } from 'react';
import { tracked } from '../../analytics';
import { call } from '../../bridge';
import { ActionOutcome, useActionOutcome } from '../../ui/ActionOutcome';
import { copyText } from '../../ui/clipboard';

// Where support messages go; builds for other makers change it here.
export const supportAddress = 'support@velmora.app';

export function mailtoLink(message: string, version: string): string {
  const subject = `Velmora Live ${version || ''} support`.replace(/\s+/g, ' ').trim();
  return `mailto:${supportAddress}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(message)}`;
}

export function SupportPanel({ version }: { version: string }) {
  const [message, setMessage] = useState('');
  const outcome = useActionOutcome();

  const run = (work: () => Promise<string>) => outcome.run(work, (note) => note);

  const copyLogs = () =>
    run(async () => {
      const text = await tracked('logs.export_text', {}, () => call<string | null>('GetLogsBundleText'));
      await copyText(text ?? '');
      return 'Logs copied to the clipboard.';
    });

  const exportZip = () =>
    run(async () => {
      const path = await tracked('logs.export_file', {}, () => call<string | null>('ExportLogsBundle'));
      return path ? `Diagnostics saved to ${path}` : '';
    });

  return (
    <div className="panel stack" data-testid="support-panel">
      <h2>Support</h2>
      <label className="field">
        Tell us what happened
        <textarea rows={3} value={message} onChange={(e) => setMessage(e.target.value)} />
      </label>
      <div className="row">
        <a className="button-link" href={mailtoLink(message, version)}>
          <Mail size={14} aria-hidden /> Write to support
        </a>
      </div>
      <h3>Logs</h3>
      <div className="row">
        <button type="button" onClick={() => void copyLogs()}>
          <ClipboardCopy size={16} aria-hidden /> Copy to clipboard
        </button>
        <button type="button" onClick={() => void exportZip()}>
          <FileArchive size={16} aria-hidden /> Save diagnostics (zip)…
        </button>
      </div>
      <ActionOutcome note={outcome.note} error={outcome.error} testId="support-note" />
    </div>
  );
}
