// The connected account: plan and name, an upgrade link below the top plan, and
// disconnecting (after a confirmation, and never past a running recording unasked),
// which sends the app back to the gate.
import { LogOut } from 'lucide-react';
import { useState } from 'react';
import { statusChangedEvent } from '../account';
import { useAccount } from '../AccountGate';
import { errorText, tracked } from '../analytics';
import { call } from '../bridge';
import { useRecordingGuard } from '../LeaveRecordingGuard';
import { timing } from '../timing';
import { ConfirmDialog } from '../ui/Dialogs';
import { useToast } from '../ui/Toasts';

function logOut(): Promise<void> {
  return tracked('velmora.disconnect', {}, () => call('DisconnectVelmora')).then(() => {
    window.dispatchEvent(new Event(statusChangedEvent));
  });
}

// Logging out as the screens offer it: a running recording is stopped first, after
// the leave dialog; a failure is shown as a toast.
export function useLogOut(): () => void {
  const guardRecording = useRecordingGuard();
  const toast = useToast();
  return () => guardRecording(() => void logOut().catch((err) => toast(errorText(err), timing.noticeToastMs)));
}

export function AccountBar() {
  const account = useAccount();
  const leave = useLogOut();
  const [confirming, setConfirming] = useState(false);
  const plan = account.plan?.trim() ?? '';
  return (
    <div className="account" data-testid="account-bar">
      {plan && <span className="badge">{plan}</span>}
      {account.username && <span>{account.username}</span>}
      {plan && plan !== 'Business' && account.webUrl && (
        <a href={`${account.webUrl.replace(/\/$/, '')}/billing`} target="_blank" rel="noopener noreferrer">
          Upgrade
        </a>
      )}
      <button type="button" className="ghost small" onClick={() => setConfirming(true)} aria-label="Disconnect">
        <LogOut size={14} aria-hidden /> Disconnect
      </button>
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title="Disconnect Velmora Live?"
        description="Velmora Live will forget this account on this computer. Your projects stay here and in Core, your Velmora workspace on the web."
        cancelLabel="Stay connected"
        confirmLabel="Disconnect"
        danger
        onConfirm={leave}
      />
    </div>
  );
}
