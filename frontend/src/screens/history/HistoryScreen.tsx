// Past interviews.
export function HistoryScreen() {
  return (
    <div className="screen-head">
      <h1>Interviews</h1>
    </div>
  );
}
