// The application frame; the views mount inside it.
export function App() {
  return <div className="app-frame" />;
}
