import { useEffect, useRef, useState } from 'preact/hooks';

// Plays an HLS master playlist: hls.js where Media Source Extensions exist,
// the browser's own HLS support (Safari, iOS) otherwise. hls.js is loaded
// only when a video is played, so the rest of the UI stays small.
export function Player({ url, title }: { url: string; title: string }) {
  const video = useRef<HTMLVideoElement>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    const el = video.current;
    if (!el) return;
    let destroy = () => {};
    let cancelled = false;
    setError('');
    void import('hls.js/light').then(
      ({ default: Hls }) => {
        if (cancelled) return;
        if (Hls.isSupported()) {
          const hls = new Hls({ enableWorker: true });
          hls.on(Hls.Events.ERROR, (_evt, data) => {
            if (!data.fatal) return;
            // The edge is often another origin: without CORS headers there
            // (or one shared origin) the browser blocks every request.
            setError(
              data.type === Hls.ErrorTypes.NETWORK_ERROR
                ? `Playback failed: the edge did not answer (${data.details}). It must share this site's origin or allow it.`
                : `Playback failed: ${data.details}`,
            );
          });
          hls.loadSource(url);
          hls.attachMedia(el);
          destroy = () => hls.destroy();
        } else if (el.canPlayType('application/vnd.apple.mpegurl')) {
          el.src = url;
          destroy = () => {
            el.removeAttribute('src');
            el.load();
          };
        } else {
          setError('This browser cannot play HLS video.');
        }
      },
      () => setError('The player could not be loaded.'),
    );
    return () => {
      cancelled = true;
      destroy();
    };
  }, [url]);

  return (
    <div class="player">
      <video ref={video} controls playsInline autoPlay aria-label={`Playback of ${title}`} />
      {error ? (
        <p class="note note-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
