// Audio, transcription, account and support settings.
export function SettingsScreen() {
  return (
    <div className="screen-head">
      <h1>Settings</h1>
    </div>
  );
}
