// The controls both transcription dialogs share.

export function Switch({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="switch">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

export function LengthSlider(props: { value: number; min: number; max: number; disabled: boolean; onChange: (v: number) => void }) {
  return (
    <label>
      <span>
        单行字幕最大长度 <b>{props.value}</b>
      </span>
      <input
        type="range"
        min={props.min}
        max={props.max}
        step={1}
        value={props.value}
        disabled={props.disabled}
        onChange={(e) => props.onChange(parseInt(e.target.value, 10))}
      />
    </label>
  );
}

export function RunStatus({ text, progress }: { text: string; progress: number }) {
  return (
    <div className="run-status">
      <span className="status">{text}</span> <span className="percent">{Math.round(progress)}%</span>
      <div className="bar">
        <div style={{ width: `${progress}%` }} />
      </div>
    </div>
  );
}
