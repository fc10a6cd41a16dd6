import { render } from 'preact';
import { ApiClient } from './api';
import { App } from './App';
import './styles.css';

const root = document.getElementById('app');
if (root) render(<App client={new ApiClient()} />, root);
