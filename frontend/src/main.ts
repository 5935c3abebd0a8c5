import '@fontsource-variable/nunito-sans/wght.css';
import './app.css';
import { mount } from 'svelte';
import Main from './screens/Main.svelte';
import Tray from './screens/Tray.svelte';

// "#tray" (before any "?") mounts the tray panel; anything else the main window.
const fragment = location.hash.split('?')[0];
const target = document.getElementById('app')!;
mount(fragment === '#tray' ? Tray : Main, { target });
