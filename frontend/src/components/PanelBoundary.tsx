// A panel that throws while drawing shows its error in its own place; the
// rest of the window keeps working, the open project stays in memory and its
// pending edits go to project.json at once.

import { Component, type ErrorInfo, type ReactNode } from "react";
import { reportToCore } from "../bridge";
import { savePendingProject } from "../context/ProjectContext";

interface Props {
  name: string;
  children: ReactNode;
  /** What else the panel shows beside its error (the lines, for the editor). */
  fallback?: () => ReactNode;
  /** The panel draws itself again when this changes. */
  resetKey?: unknown;
  className?: string;
}

interface State {
  error: Error | null;
  key: unknown;
}

const asError = (e: unknown) => (e instanceof Error ? e : new Error(String(e)));

export class PanelBoundary extends Component<Props, State> {
  state: State = { error: null, key: this.props.resetKey };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: asError(error) };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    return props.resetKey !== state.key ? { key: props.resetKey, error: null } : null;
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    const e = asError(error);
    console.error(`[${this.props.name}] 组件出错:`, e, info.componentStack);
    const where = (info.componentStack ?? "").trim().split("\n").slice(0, 3).map((l) => l.trim()).join(" < ");
    reportToCore(`[${this.props.name}] 组件出错: ${e.message}${where ? ` (${where})` : ""}`);
    void savePendingProject();
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className={`panel-error ${this.props.className ?? ""}`} role="alert" data-panel={this.props.name}>
        <div className="panel-error-text">
          {this.props.name} 出错: {error.message}
        </div>
        {this.props.fallback?.()}
        <button className="panel-retry" onClick={() => this.setState({ error: null })}>
          重试
        </button>
      </div>
    );
  }
}
