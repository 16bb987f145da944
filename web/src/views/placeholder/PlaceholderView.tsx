// A view whose content is not built yet shows its title only.
export function PlaceholderView({ title }: { title: string }) {
  return (
    <section className="view">
      <header className="view-header">
        <h1>{title}</h1>
      </header>
    </section>
  );
}
