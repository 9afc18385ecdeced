// One view's failure stays in that view: a reply the view could not read shows a notice with
// Retry where the view was, and the title bar, the navigation and the other views go on.

import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  title: string;
  notice: string;
  retry: string;
  children: ReactNode;
}

export class ViewBoundary extends Component<Props, { failure: string | null }> {
  state = { failure: null as string | null };

  static getDerivedStateFromError(error: unknown) {
    return { failure: error instanceof Error ? error.message : String(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("a view stopped", error, info.componentStack);
  }

  render() {
    if (this.state.failure === null) return this.props.children;
    return (
      <section className="view view-failed" aria-label={this.props.title}>
        <h1>{this.props.title}</h1>
        <div className="card" role="alert">
          <p>{this.props.notice}</p>
          {this.state.failure && <p className="muted">{this.state.failure}</p>}
          <button type="button" onClick={() => this.setState({ failure: null })}>
            {this.props.retry}
          </button>
        </div>
      </section>
    );
  }
}
