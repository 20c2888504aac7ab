export function SelectGamePage() {
  return (
    <div className="flex h-full flex-col items-center justify-center bg-background/40 px-8 text-center">
      <h1 className="text-4xl font-bold tracking-[0.2em] text-white uppercase">Select Game</h1>
      <p className="mt-4 text-sm text-gray-400">Choose a game from the sidebar to manage and launch.</p>
    </div>
  );
}
