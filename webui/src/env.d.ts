/// <reference types="vite/client" />

// The light build has the same API as the full one, minus subtitles,
// alternate audio and DRM, none of which the ladder uses.
declare module 'hls.js/light' {
  import Hls from 'hls.js';
  export default Hls;
}
