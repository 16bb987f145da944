// The age of a change in whole minutes (at least 1), hours under a day, days beyond.
// The unit words are the same in every locale.
export function relativeAge(updatedAt: number, now: number): string {
  const minutes = Math.max(1, Math.floor((now - updatedAt) / 60_000));
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} hr`;
  return `${Math.floor(hours / 24)} d`;
}
