// One past interview.
export function InterviewScreen({ callId }: { callId: number }) {
  return (
    <div className="screen-head">
      <h1>Interview {callId}</h1>
    </div>
  );
}
